/*
 * Writes the type-conversion catalogue as JSON, one object per conversion, and creates the
 * package's single plug-in. Names and types come from the inherited function list, while the
 * descriptions come from a local table joined to it by name.
 */
#include "plugin/typeconvertcomponentplugin/typeconvcomp/type_convert_plugin.h"

#include <utility>

namespace plugin::typeconvertcomponentplugin::typeconvcomp {

namespace {

// What each conversion does, as the catalogue page shows it.
std::string_view funcDesc(std::string_view name) {
  // The views point at string literals, so a returned description stays valid for the whole
  // program run.
  static constexpr std::pair<std::string_view, std::string_view> kDesc[] = {
      {"StringToInt", "字符串转整数（带小数四舍五入）"},
      {"StringToLong", "字符串转长整数（带小数四舍五入）"},
      {"StringToFloat", "字符串转浮点数"},
      {"TimeToInt", "时间转秒级时间戳（整数）"},
      {"TimeToLong", "时间转秒级时间戳（长整数）"},
      {"TimeToFloat", "时间转秒级时间戳（浮点数）"},
      {"TimeMillisToInt", "时间转毫秒级时间戳（整数）"},
      {"TimeMillisToLong", "时间转毫秒级时间戳（长整数）"},
      {"TimeMillisToFloat", "时间转毫秒级时间戳（浮点数）"},
      {"BoolToInt", "布尔转整数（真=1，假=0）"},
      {"BoolToLong", "布尔转长整数（真=1，假=0）"},
      {"BoolToFloat", "布尔转浮点数（真=1，假=0）"},
      {"FloatToInt", "计算结果转整数（四舍五入，写回 int 字段用）"},
      {"FloatToLong", "计算结果转长整数（四舍五入，写回 long 字段用）"},
      {"IntToString", "整数转字符串"},
      {"LongToString", "长整数转字符串"},
      {"FloatToString", "浮点数转字符串（最短可往返表示）"},
      {"BoolToString", "布尔转字符串（true / false）"},
      {"TimeToString", "时间转字符串（2024-01-02 15:04:05）"},
  };
  for (const auto& [n, desc] : kDesc) {
    if (n == name) return desc;
  }
  // A conversion missing from the table is still listed by writeFuncs, with an empty desc, so a
  // new conversion needs a row above.
  return {};
}

}  // namespace

// Objects are written into an array the caller must already have opened.
void typeConvertPlugin::writeFuncs(platform::JsonWriter& w) const {
  for (const auto& f : Funcs()) {
    w.BeginObject();
    w.Key("name").String(f.Name);
    w.Key("input").String(datacontract::String(f.Input));
    w.Key("inputLabel").String(plugincontract::FieldTypeLabel(f.Input));
    w.Key("output").String(datacontract::String(f.Output));
    w.Key("outputLabel").String(plugincontract::FieldTypeLabel(f.Output));
    w.Key("desc").String(funcDesc(f.Name));
    w.EndObject();
  }
}

std::vector<std::shared_ptr<plugincontract::Plugin>> NewPlugins() { return {std::make_shared<typeConvertPlugin>()}; }

}  // namespace plugin::typeconvertcomponentplugin::typeconvcomp
