// Seeing injected components through the executor's interfaces: the shipped
// components (or the plug-ins that are them) get a thin adapter; a component
// that implements an interface itself is used as it is.
#include "flowchart/flowchartexecutors/arrayprocesscomponent/processor.h"
#include "flowchart/flowchartexecutors/stringprocesscomponent/processor.h"
#include "flowchart/flowchartexecutors/typeconvertcomponent/converter.h"
#include "flowchart/flowchartexecutors/valueprocessexecutor/components.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

namespace fcc = ::flowchart::flowchartcontract;
namespace tc = ::flowchart::flowchartexecutors::typeconvertcomponent;
namespace sp = ::flowchart::flowchartexecutors::stringprocesscomponent;
namespace ap = ::flowchart::flowchartexecutors::arrayprocesscomponent;

namespace {

// Filled by position, so the values must stay in the member order of ConvFuncInfo.
ConvFuncInfo fromComponent(const tc::FuncInfo& f) { return {f.Name, f.Input, f.Output}; }

StrFuncInfo fromComponent(const sp::FuncInfo& f) {
  // The parameter list starts empty and is filled one by one, because the component's parameter
  // type is a different type with the same kind of members.
  StrFuncInfo out{f.Name, {}, f.Output, f.Desc};
  for (const auto& p : f.Params) out.Params.push_back({p.Name, p.Type, p.Variadic, p.Desc});
  return out;
}

AggFuncInfo fromComponent(const ap::FuncInfo& f) {
  AggFuncInfo out{f.Name, f.Element, {}, f.Output, f.Desc};
  for (const auto& x : f.Extra) out.Extra.push_back({x.Name, x.Type, x.Optional});
  return out;
}

// The element type of the input selects the fromComponent overload, so one template serves all
// three catalogues. Catalogue order is kept.
template <class Info, class From>
std::vector<Info> convertAll(const std::vector<From>& in) {
  std::vector<Info> out;
  out.reserve(in.size());
  for (const auto& f : in) out.push_back(fromComponent(f));
  return out;
}

// Forwards each call unchanged and translates only the catalogue entries. The shared pointer keeps
// the component alive as long as the adapter, and its const target limits the adapter to the
// component's const methods.
class converterAdapter final : public TypeConverter {
 public:
  explicit converterAdapter(std::shared_ptr<const tc::Converter> c) : c_(std::move(c)) {}
  platform::Result<double> Call(std::string_view fn, const platform::Value& v) const override { return c_->Call(fn, v); }
  platform::Result<std::string> CallString(std::string_view fn, const platform::Value& v) const override {
    return c_->CallString(fn, v);
  }
  std::optional<ConvFuncInfo> FindFunc(std::string_view name) const override {
    auto f = c_->FindFunc(name);
    if (!f) return std::nullopt;
    return fromComponent(*f);
  }
  int64_t FloatToInt(const platform::Value& v, int64_t def, std::optional<platform::Error>* slot) const override {
    // The slot has the same type as the component's ErrSlot and is passed straight through.
    // Success leaves it untouched, so a caller reusing a slot must clear it first.
    return c_->FloatToInt(v, def, slot);
  }
  int64_t FloatToLong(const platform::Value& v, int64_t def, std::optional<platform::Error>* slot) const override {
    return c_->FloatToLong(v, def, slot);
  }
  std::vector<ConvFuncInfo> Funcs() const override { return convertAll<ConvFuncInfo>(c_->Funcs()); }

 private:
  std::shared_ptr<const tc::Converter> c_;
};

// Same scheme as converterAdapter for string functions: arguments, results and errors pass through
// as they are, and only the function descriptions change type.
class stringsAdapter final : public StringProcessor {
 public:
  explicit stringsAdapter(std::shared_ptr<const sp::Processor> p) : p_(std::move(p)) {}
  platform::Result<platform::Value> Call(std::string_view fn, const std::vector<platform::Value>& args) const override {
    return p_->Call(fn, args);
  }
  std::optional<StrFuncInfo> FindFunc(std::string_view name) const override {
    auto f = p_->FindFunc(name);
    if (!f) return std::nullopt;
    return fromComponent(*f);
  }
  std::vector<StrFuncInfo> Funcs() const override { return convertAll<StrFuncInfo>(p_->Funcs()); }

 private:
  std::shared_ptr<const sp::Processor> p_;
};

// Same scheme for reducers; the array's items and the reducer's extra arguments stay two separate
// lists all the way through.
class reducersAdapter final : public ArrayProcessor {
 public:
  explicit reducersAdapter(std::shared_ptr<const ap::Processor> p) : p_(std::move(p)) {}
  platform::Result<platform::Value> Call(std::string_view fn, const std::vector<platform::Value>& items,
                                         const std::vector<platform::Value>& extra) const override {
    return p_->Call(fn, items, extra);
  }
  std::optional<AggFuncInfo> FindFunc(std::string_view name) const override {
    auto f = p_->FindFunc(name);
    if (!f) return std::nullopt;
    return fromComponent(*f);
  }
  std::vector<AggFuncInfo> Funcs() const override { return convertAll<AggFuncInfo>(p_->Funcs()); }

 private:
  std::shared_ptr<const ap::Processor> p_;
};

}  // namespace

// The component's own interface is tried first, so one that is both a TypeConverter and a
// Converter is used directly and its own overrides take effect. That result shares ownership with
// c, while the second case makes a new adapter on each call. A null c fails both casts and gives
// nullptr.
std::shared_ptr<TypeConverter> _adaptConverter(const std::shared_ptr<fcc::FlowchartComponent>& c) {
  if (auto own = std::dynamic_pointer_cast<TypeConverter>(c)) return own;
  if (auto conv = std::dynamic_pointer_cast<const tc::Converter>(c)) return std::make_shared<converterAdapter>(conv);
  return nullptr;
}

// A plug-in that merely derives from the shipped Processor fails the first cast and is wrapped by
// the second; any other kind gives nullptr, which the caller must check.
std::shared_ptr<StringProcessor> _adaptStringProcessor(const std::shared_ptr<fcc::FlowchartComponent>& c) {
  if (auto own = std::dynamic_pointer_cast<StringProcessor>(c)) return own;
  if (auto p = std::dynamic_pointer_cast<const sp::Processor>(c)) return std::make_shared<stringsAdapter>(p);
  return nullptr;
}

// Follows the same order as the other two: own interface, then shipped reducer component, then
// nullptr.
std::shared_ptr<ArrayProcessor> _adaptArrayProcessor(const std::shared_ptr<fcc::FlowchartComponent>& c) {
  if (auto own = std::dynamic_pointer_cast<ArrayProcessor>(c)) return own;
  if (auto p = std::dynamic_pointer_cast<const ap::Processor>(c)) return std::make_shared<reducersAdapter>(p);
  return nullptr;
}

// Built once, on the first call, from a temporary Processor, so it works before any component is
// injected and does not reflect an injected one. Initialization of a local static is thread-safe,
// and the returned reference stays valid between calls.
const std::vector<StrFuncInfo>& _stringFuncCatalog() {
  static const std::vector<StrFuncInfo> catalog = convertAll<StrFuncInfo>(sp::Processor().Funcs());
  return catalog;
}

// Built once like the string catalogue, and likewise independent of the injected reducer
// component.
const std::vector<AggFuncInfo>& _reducerCatalog() {
  static const std::vector<AggFuncInfo> catalog = convertAll<AggFuncInfo>(ap::Processor().Funcs());
  return catalog;
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
