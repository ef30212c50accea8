// Views and items of the page library as their classes. The factory has
// none only when it is out of memory: bad_alloc then, so that the
// operation fails as a whole.
#pragma once

#include <memory>
#include <new>

#include "ui_factory.h"

template <class T>
std::unique_ptr<T> MakeView(CUIFactory* factory, int kind) {
  CUIView* view = factory->CreateView(kind);
  if (!view) throw std::bad_alloc();
  return std::unique_ptr<T>(static_cast<T*>(view));
}

template <class T>
T* MakeItem(CUIFactory* factory, int kind) {
  CUIItem* item = factory->CreateItem(kind);
  if (!item) throw std::bad_alloc();
  return static_cast<T*>(item);
}
