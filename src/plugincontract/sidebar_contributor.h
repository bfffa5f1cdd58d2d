// Optional plug-in interface: an item in the console's sidebar. A plug-in
// that implements it (and has pages) gets a menu entry that opens its page.
#pragma once

#include <cstdint>
#include <string>

namespace plugincontract {

class sidebarContributor {
 public:
  virtual ~sidebarContributor() = default;
  // The group heading the item is listed under.
  virtual std::string NavGroup() const = 0;
  // The item's icon (an emoji, say).
  virtual std::string NavIcon() const = 0;
  virtual std::string NavLabel() const = 0;
  // The item's place in the console's menu.
  virtual int64_t NavOrder() const = 0;
};

}  // namespace plugincontract
