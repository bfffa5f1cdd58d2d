/*
 * Maps field type codes to display labels, letting the caller choose the text for the unknown
 * type.
 */
#include "plugincontract/catalogue_component_plugin.h"

namespace plugincontract {

std::string FieldTypeLabel(datacontract::FieldType ft, std::string_view zeroLabel) {
  switch (ft) {
    case datacontract::FieldType_ID:
      return "id";
    case datacontract::FieldType_String:
      return "字符串";
    case datacontract::FieldType_Int:
      return "整数";
    case datacontract::FieldType_Long:
      return "长整数";
    case datacontract::FieldType_Float:
      return "浮点数";
    case datacontract::FieldType_Bool:
      return "布尔";
    case datacontract::FieldType_Time:
      return "时间";
    case datacontract::FieldType_Unknown:
      return std::string(zeroLabel);
    // Reached by codes that match no enumerator; `zeroLabel` plays no part here, so a caller's own
    // label never hides them.
    default:
      return "unknown";
  }
}

}  // namespace plugincontract
