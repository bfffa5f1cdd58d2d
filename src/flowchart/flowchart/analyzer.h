// Required-input analysis: from the chart and the registrations in its data
// contract, which contract fields a caller must supply (fields some node
// reads that are not written before it on every way through the chart), and
// for each node the fields that are certain to be available when it runs.
//
// Executors register the fields they read (input type bit 1) and write
// (bit 2) under their node's ID, so the analysis reads the graph and the
// contract only. It builds new maps and changes nothing.
#pragma once

#include <map>
#include <set>
#include <string>

#include "datacontract/data_contract.h"
#include "platform/error.h"

namespace flowchart::flowchart {

class FlowChart;

// Field paths by executor (node) ID.
using fieldsByExecutor = std::map<std::string, std::set<std::string>, std::less<>>;

// The reads and writes of every node, collected from the data contract.
struct fieldInfo {
  fieldsByExecutor reads;
  fieldsByExecutor writes;
};

// Node ID -> the fields available when the node runs (required fields
// included). The end node has no entry; nor has a node that no path reaches.
using AvailableFields = std::map<std::string, std::set<std::string>, std::less<>>;

// The fields the chart's nodes read from the request (each mapped to true),
// and those they read that a node before them writes (false: not asked of
// the caller); "数据流传播失败：%w" when the chart links to a node it does
// not hold.
platform::Result<datacontract::RequiredFields> AnalyzeFlowchartInputs(const FlowChart& chart);
platform::Result<AvailableFields> AnalyzeAvailableFields(const FlowChart& chart);

// The registrations of every field of the contract.
fieldInfo collectFieldInfo(const datacontract::DataContract& dc);

}  // namespace flowchart::flowchart
