// One use of a data-contract node by one executor part, and the small
// enumerations that the contract's editing operations take.
#pragma once

#include <cstdint>
#include <string>

namespace datacontract {

// A bit set: 1 the holder reads the field (unless something upstream fills
// it, it comes from the request), 2 the holder writes it. Values other than
// the named ones (0, 3) occur and are kept as they are.
enum ParamInputType : int64_t {
  ParamInputType_UserInput = 1,
  ParamInputType_ProcessorFilled = 2,
  // Beside ProcessorFilled: the holder lays the field into every record of
  // its node from the record above (a sub-saver's value passed down from its
  // parent row), over whatever the record held; no other holder may write
  // the field (see ParamDefinor::AddParam).
  ParamInputType_PassedDown = 4,
};

inline bool IsUserInput(ParamInputType t) { return (t & ParamInputType_UserInput) != 0; }
inline bool IsProcessorFilled(ParamInputType t) { return (t & ParamInputType_ProcessorFilled) != 0; }
inline bool IsPassedDown(ParamInputType t) { return (t & ParamInputType_PassedDown) != 0; }

// The kind of node a handle stands for or is to create.
enum ParamDefinorType : int {
  ParamDefinorType_Object = 0,
  ParamDefinorType_Array = 1,
  ParamDefinorType_Unknown = 2,
};

// Where AddParamSerial places a new registration among those of the same
// holder key.
enum RegistrationAddType : int {
  RegistrationAddType_After = 0,   // right after the last of them
  RegistrationAddType_Before = 1,  // before the first of them
};

// A node's registrations are ordered: the first decides the node's input type.
struct ParamRegistration {
  std::string DcfieldholderKey;  // the executor part's holder key
  std::string ExecutorID;        // the flowchart node whose executor registered
  ParamInputType InputType = static_cast<ParamInputType>(0);

  friend bool operator==(const ParamRegistration&, const ParamRegistration&) = default;
};

}  // namespace datacontract
