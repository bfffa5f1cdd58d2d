#include "flowchart/flowchartexecutors/valueprocessexecutor/components.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

namespace dc = ::datacontract;

const std::vector<StrFuncInfo>& _stringFuncCatalog() {
  static const std::vector<StrFuncInfo> catalog = [] {
    const StrParamInfo text{"文本", dc::FieldType_String, false, ""};
    const StrParamInfo texts{"文本", dc::FieldType_String, true, "至少一个字符串"};
    auto str = [](const char* n) { return StrParamInfo{n, dc::FieldType_String, false, ""}; };
    auto num = [](const char* n) { return StrParamInfo{n, dc::FieldType_Int, false, ""}; };
    return std::vector<StrFuncInfo>{
        {"Concat", {texts}, dc::FieldType_String, "按顺序拼接多个字符串"},
        {"Join", {str("分隔符"), texts}, dc::FieldType_String, "用分隔符把多个字符串连接成一个"},
        {"Substring", {text, num("起始"), num("长度")}, dc::FieldType_String,
         "按字符（而非字节）截取子串；起始从 0 开始，长度不大于 0 表示截到末尾"},
        {"Upper", {text}, dc::FieldType_String, "转为大写"},
        {"Lower", {text}, dc::FieldType_String, "转为小写"},
        {"Trim", {text}, dc::FieldType_String, "去除首尾空白"},
        {"Replace", {text, str("旧子串"), str("新子串")}, dc::FieldType_String, "把文本中的旧子串全部替换为新子串"},
        {"Repeat", {text, num("次数")}, dc::FieldType_String, "把文本重复指定次数"},
        {"Length", {text}, dc::FieldType_Int, "返回字符个数（按字符计，不按字节）"},
        {"Contains", {text, str("子串")}, dc::FieldType_Bool, "判断文本是否包含子串"},
        {"StartsWith", {text, str("前缀")}, dc::FieldType_Bool, "判断文本是否以指定前缀开头"},
        {"EndsWith", {text, str("后缀")}, dc::FieldType_Bool, "判断文本是否以指定后缀结尾"},
    };
  }();
  return catalog;
}

const std::vector<AggFuncInfo>& _reducerCatalog() {
  static const std::vector<AggFuncInfo> catalog = {
      {"Sum", dc::FieldType_Float, {}, dc::FieldType_Float, "对逐项结果求和；空序列得 0"},
      {"Avg", dc::FieldType_Float, {}, dc::FieldType_Float, "对逐项结果求平均；空序列报错"},
      {"Min", dc::FieldType_Float, {}, dc::FieldType_Float, "取逐项结果的最小值；空序列报错"},
      {"Max", dc::FieldType_Float, {}, dc::FieldType_Float, "取逐项结果的最大值；空序列报错"},
      {"Count", dc::FieldType_Unknown, {}, dc::FieldType_Int, "统计项数，不校验逐项结果类型；空序列得 0"},
      {"Join", dc::FieldType_String, {{"分隔符", dc::FieldType_String, true}}, dc::FieldType_String,
       "用分隔符连接逐项文本；分隔符缺省为空串，空序列得空串"},
      {"DistinctCount", dc::FieldType_String, {}, dc::FieldType_Int,
       "统计去重后的文本项数（按精确字符串比较）；空序列得 0"},
  };
  return catalog;
}

std::optional<StrFuncInfo> _findCatalogStringFunc(std::string_view name) {
  for (const auto& f : _stringFuncCatalog()) {
    if (f.Name == name) return f;
  }
  return std::nullopt;
}

std::optional<AggFuncInfo> _findCatalogReducer(std::string_view name) {
  for (const auto& f : _reducerCatalog()) {
    if (f.Name == name) return f;
  }
  return std::nullopt;
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
