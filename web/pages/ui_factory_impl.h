#pragma once
// The factory behind CUIFactory: the one place that knows the classes behind
// the kind numbers. Every create answers null when memory runs out.
#include "ui_factory.h"

class CUIFactoryImpl final : public CUIFactory {
 public:
  std::string Ping() override;
  CPublisher* CreatePublisher(IResponse* response, int noRenderer) override;
  CUIView* CreateView(int kind) override;
  CUIItem* CreateItem(int kind) override;
  CUIItem* CreateListItem(CTableListView* list, int kind) override;
};
