#pragma once
// The page library's one entry: GetUIFactory gives a factory that makes the
// publisher and every view and item by kind number (ui_view.h). Everything it
// makes belongs to the caller and is deleted through its virtual destructor.
#include <string>

#include "publisher.h"
#include "ui_view.h"
#include "platform/web_response.h"

class CUIFactory {
 public:
  virtual ~CUIFactory() = default;

  virtual std::string Ping() = 0;  // "pong from CUIFactory"
  // A publisher for the response (which may be null until SetResponse); with
  // noRenderer non-zero it has no renderer and writes no pages.
  virtual CPublisher* CreatePublisher(IResponse* response, int noRenderer) = 0;
  // Kinds 1 to 12 give their view classes, any other a plain CUIView of kind 0.
  virtual CUIView* CreateView(int kind) = 0;
  // Kinds 1 to 9 give their item classes, any other a plain CUIItem.
  virtual CUIItem* CreateItem(int kind) = 0;
  // An item in the list's own arena (a row's cells too): deleted as any
  // other, its memory goes with the list, which it must not outlive. From
  // the heap when the list is null.
  virtual CUIItem* CreateListItem(CTableListView* list, int kind) {
    (void)list;
    return CreateItem(kind);
  }
};

// The export, looked up by this name. Null when memory runs out.
extern "C" CUIFactory* GetUIFactory();
using GetUIFactoryFn = CUIFactory* (*)();
