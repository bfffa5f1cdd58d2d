// The JSON form of data-contract nodes, as the chart JSON stores a contract
// and flow signatures describe parts of one:
//   {"name", "kind", "fieldType"?, "registrations"?, "children"?}
// with registrations {"dcfieldholderKey", "executorId", "inputType"}.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datacontract/node.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/request_record.h"
#include "platform/value.h"

namespace datacontract {

struct dcRegDTO {
  std::string DcfieldholderKey;
  std::string ExecutorID;
  int64_t InputType = 0;

  platform::Fields JsonFields() {
    return {{"dcfieldholderKey", &DcfieldholderKey}, {"executorId", &ExecutorID}, {"inputType", &InputType}};
  }
};

struct dcNodeDTO;

// The "children" object of a node: entries sorted by key.
struct dcChildrenDTO {
  std::vector<std::pair<std::string, dcNodeDTO>> entries;

  platform::Status DecodeJson(std::string_view json);
};

// One decoded node. Missing or null members stay empty.
struct dcNodeDTO {
  std::string Name;
  std::string Kind;
  std::string FieldType;
  std::vector<dcRegDTO> Registrations;
  dcChildrenDTO Children;

  platform::Fields JsonFields() {
    return {{"name", &Name}, {"kind", &Kind}, {"fieldType", &FieldType}, {"registrations", &Registrations},
            {"children", &Children}};
  }
};

// Decodes a node's JSON text into its decoded form, the whole subtree at
// once, as stored forms are read: the text must be one JSON value; members
// match by name (or failing that by name in any ASCII letter case); unknown
// members are ignored; null (also at the top) leaves the zero value; a member
// of the wrong JSON type (a text or fractional "inputType", say) fails.
platform::Result<dcNodeDTO> _decodeNodeDTO(std::string_view json);

// Writes a node with its subtree: "name"; "kind"; "fieldType" on fields;
// "registrations" when there are any; "children" (sorted by key) when there
// are any.
void _serializeNode(platform::JsonWriter& w, const NodeItem& node);

// Builds a node with its subtree from its decoded form. `parent` is empty
// and `parentPath` empty for the root. A child's place among its siblings is
// its key in "children"; its name and path come from its own "name". Fails
// with "未知的节点类型：%s" on a kind other than "object", "array", "field";
// the first failing child ends the build with its error.
platform::Result<std::shared_ptr<NodeItem>> _deserializeNode(const std::shared_ptr<ComplexNode>& parent,
                                                             std::string_view parentPath, const dcNodeDTO& dto);

}  // namespace datacontract
