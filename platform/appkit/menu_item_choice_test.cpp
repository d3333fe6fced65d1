// Choosing a menu item runs its action once per choice; an item made without one (a title or a
// separator) does nothing when chosen.
#include <gtest/gtest.h>

#include "platform/appkit/application.h"

namespace platform::appkit {
namespace {

TEST(MenuItemChoice, AnItemRunsItsOwnActionAndOneWithoutNoneAtAll) {
  int chosen = 0;
  Menu menu("Harbour");
  menu.addItem(std::make_shared<MenuItem>("Harbour"));
  menu.addItem(std::make_shared<MenuItem>("Check berths", "b", [&] { ++chosen; }));
  menu.addItem(std::make_shared<MenuItem>("", "", std::function<void()>()));
  const int expected[] = {0, 1, 0};
  for (size_t i = 0; i < menu.numberOfItems(); ++i) {
    SCOPED_TRACE(menu.itemAtIndex(i)->title());
    chosen = 0;
    menu.itemAtIndex(i)->perform();
    menu.itemAtIndex(i)->perform();
    EXPECT_EQ(chosen, 2 * expected[i]);
  }
}

}  // namespace
}  // namespace platform::appkit
