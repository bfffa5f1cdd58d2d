// How a data operation uses one column when it writes.
#pragma once

#include "platform/error.h"
#include "platform/json.h"
#include "platform/value.h"

namespace zedu::database {

// Where the value written into a column comes from.
enum SourceKind : int {
  Src_None = 0,      // no value is written (a column only read back)
  Src_DC = 1,        // the value comes from the data contract
  Src_Parent = 2,    // the value is passed down from the parent row
  Src_Constant = 3,  // only a constant or default value is written
};

struct FieldUsage {
  SourceKind Source = Src_None;  // "source"
  bool HasDefault = false;       // "hasDefault", left out when false
  bool IsReturning = false;      // "isReturning", left out when false

  bool IsFromDC() const { return Source == Src_DC; }
  bool IsFromParent() const { return Source == Src_Parent; }
  bool IsFromConstant() const { return Source == Src_Constant; }
};

FieldUsage UsageInserted();
FieldUsage UsageReturning();
FieldUsage UsageParentPassed();
FieldUsage UsageDefaultOnly();

// Writes {"source":n[,"hasDefault":true][,"isReturning":true]}.
void WriteJson(platform::JsonWriter& w, const FieldUsage& u);

// Reads the object written above (missing or null members keep their zero
// value); a member of the wrong kind is an error.
platform::Result<FieldUsage> FieldUsageFromValue(const platform::Value& v);

}  // namespace zedu::database
