// What one run hands to every executor: the handler's data contract (shared
// with the designer), the run's own data board and input, and the output
// text that the end executor writes.
//
// The input travels with the run rather than in the start executor, which
// every run of a chart shares: overlapping runs never see each other's body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "datacontract/data_board.h"
#include "datacontract/data_contract.h"

namespace flowchart::flowchartcontract {

struct ExecutionContext {
  std::shared_ptr<datacontract::DataContract> DataContract;
  std::shared_ptr<datacontract::DataBoard> DataBoard;
  // The JSON body of this run, which the start executor loads into the board
  // and then frees.
  std::string Input;
  // Empty until the end executor writes the JSON of its output node.
  std::string Output;
  // The bytes of text the string functions of this run have produced so far,
  // counted against the run's budget by the executors that call them; a
  // called run counts them in its Outermost.
  size_t StringFunctionBytes = 0;
  // The bytes of text held at this moment as the arguments of string
  // functions this run is calling (a call's arguments are held until it
  // returns, and a call in an argument adds its own on top): raised as an
  // argument is evaluated, lowered when its call returns.
  size_t HeldArgumentBytes = 0;
  // The node steps taken so far, counted in the outermost run (Outermost).
  int64_t Steps = 0;
  // The bytes of JSON that internal calls have passed in and taken back so
  // far, counted in the outermost run (Outermost).
  size_t CallBytes = 0;
  // The run one of whose nodes started this run (an internal call), or
  // nullptr; it outlasts this run.
  ExecutionContext* Caller = nullptr;

  // The run at the top of the chain of Callers: where the bounds that hold
  // for a request's runs together are counted.
  ExecutionContext& Outermost() {
    ExecutionContext* c = this;
    while (c->Caller) c = c->Caller;
    return *c;
  }
};

}  // namespace flowchart::flowchartcontract
