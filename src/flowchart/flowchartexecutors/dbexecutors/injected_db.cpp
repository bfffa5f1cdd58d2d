/*
 * Picks the business database out of the injected components; the first one alone is examined, by
 * a cast to the provider interface.
 */
#include "flowchart/flowchartexecutors/dbexecutors/injected_db.h"

namespace flowchart::flowchartexecutors::dbexecutors {

std::shared_ptr<zedu::database::DB> InjectedDB(
    const std::vector<std::shared_ptr<::flowchart::flowchartcontract::FlowchartComponent>>& components) {
  if (components.empty() || !components.front()) return nullptr;
  auto* provider = dynamic_cast<zedu::database::DBProvider*>(components.front().get());
  zedu::database::DB* db = provider ? provider->GetDB() : nullptr;
  if (!db) return nullptr;
  // The aliasing constructor points at the DB but counts references on the component, so the DB is
  // never deleted on its own.
  return std::shared_ptr<zedu::database::DB>(components.front(), db);
}

}  // namespace flowchart::flowchartexecutors::dbexecutors
