// Seeing injected components through the executor's interfaces.
#include "flowchart/flowchartexecutors/valueprocessexecutor/components.h"

namespace flowchart::flowchartexecutors::valueprocessexecutor {

namespace fcc = ::flowchart::flowchartcontract;

std::shared_ptr<TypeConverter> _adaptConverter(const std::shared_ptr<fcc::FlowchartComponent>& c) {
  return std::dynamic_pointer_cast<TypeConverter>(c);
}

std::shared_ptr<StringProcessor> _adaptStringProcessor(const std::shared_ptr<fcc::FlowchartComponent>& c) {
  return std::dynamic_pointer_cast<StringProcessor>(c);
}

std::shared_ptr<ArrayProcessor> _adaptArrayProcessor(const std::shared_ptr<fcc::FlowchartComponent>& c) {
  return std::dynamic_pointer_cast<ArrayProcessor>(c);
}

}  // namespace flowchart::flowchartexecutors::valueprocessexecutor
