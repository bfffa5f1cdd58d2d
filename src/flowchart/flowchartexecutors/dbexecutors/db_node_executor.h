// What the executors of the three database nodes (querier, saver, deleter)
// share: each owns one tree of its kind for the node, takes the business
// database from the database component (component 2), hands the database
// to the tree, runs the tree against each run's board, and lets the design
// API reach the tree's members by their holder keys.
//
// The tree is shared by every run of the chart and edited by the design API;
// the application core keeps edits and runs apart. Execute only reads it.
//
// A tree kind plugs in through TreeTraits<Tree>, specialised at the end for
// the three kinds: its texts (TreeTexts) and the tree operations whose names differ
// by kind: kNew (a root for a node ID), kSetDB, kByKey (a member by holder
// key) and kInfo (a member's summary view).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flowchart/flowchartcontract/executor.h"
#include "flowchart/flowchartcontract/flowchart_component.h"
#include "flowchart/flowchartcontract/stored_depth.h"
#include "flowchart/flowchartexecutors/dbexecutors/injected_db.h"
#include "platform/json.h"
#include "zedu/database/db.h"
#include "zedu/datacontractexecutors/deleter.h"
#include "zedu/datacontractexecutors/input_check.h"
#include "zedu/datacontractexecutors/json_indent.h"
#include "zedu/datacontractexecutors/querier.h"
#include "zedu/datacontractexecutors/saver.h"
#include "zedu/datacontractexecutors/statement_check.h"

namespace flowchart::flowchartexecutors::dbexecutors {

namespace fcc = ::flowchart::flowchartcontract;

struct TreeTexts {
  std::string_view name;       // the executor's name
  std::string_view configKey;  // the member of the node's configuration holding the
                               // tree; empty: the tree's members stand at its top level
  std::string_view kindName;   // "Querier" in "Querier 未初始化"
  std::string_view keyPrefix;  // "querier" in the holder key member "querierkey"
  std::string_view noun;       // "查询器" in "未找到 querierkey[k]对应的查询器"
};

template <class Tree>
struct TreeTraits;

// Adds every table the tree and its sub-trees read or write to `out`.
template <class Tree>
void usedTables(const Tree& tree, std::set<std::string>& out) {
  if (!tree.PrimaryTable().empty()) out.insert(tree.PrimaryTable());
  if constexpr (requires { tree.Tables(); })
    for (const auto& t : tree.Tables()) out.insert(t);
  if constexpr (requires { tree.SubQueriers(); })
    for (const auto& sub : tree.SubQueriers())
      if (sub.SubQuerier) usedTables(*sub.SubQuerier, out);
  if constexpr (requires { tree.SubSavers(); })
    for (const auto& sub : tree.SubSavers())
      if (sub.SubSaver) usedTables(*sub.SubSaver, out);
  if constexpr (requires { tree.SubDeleters(); })
    for (const auto& sub : tree.SubDeleters())
      if (sub.SubDeleter) usedTables(*sub.SubDeleter, out);
}

// What a tree's runs take from the tree and the table model (the tree's
// Compile), made when a run first needs it and again after an edit of the
// tree (Reset, from the executor's TreeChanged) or of the model (the
// compiled form's Current). Runs that find it stale at once each make one;
// the last kept serves.
template <class Compiled>
class CompiledSlot {
 public:
  template <class Tree>
  std::shared_ptr<const Compiled> Get(const Tree& tree) const {
    std::shared_ptr<const Compiled> kept;
    {
      std::lock_guard lock(mu_);
      kept = compiled_;
    }
    if (kept && kept->Current(tree)) return kept;
    std::shared_ptr<const Compiled> made = tree.Compile();
    std::lock_guard lock(mu_);
    compiled_ = made;
    return made;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    compiled_.reset();
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const Compiled> compiled_;  // guarded by mu_
};

template <class Tree>
class DbNodeExecutor : public fcc::Executor,
                       public fcc::ComponentAwareExecutor,
                       public fcc::DatabaseUser,
                       public fcc::StatementChecker,
                       public fcc::ContractFieldUser {
 public:
  using Traits = TreeTraits<Tree>;
  using TreeType = Tree;

  explicit DbNodeExecutor(std::shared_ptr<fcc::NodeBackend> backend) : backend_(std::move(backend)) {}

  // --- Executor ---
  // Releases the tree's column usage, clears and drops it, and removes every
  // registration of the node from the data contract.
  void Clear() override {
    TreeChanged();
    if (tree_) {
      tree_->ReleaseUsage();
      tree_->Clear();
      tree_.reset();
    }
    if (!backend_) return;
    if (auto dc = backend_->DataContract()) dc->ParamDefinor().DelParamsByExecutorID(backend_->NodeID());
  }

  // The tree's stored configuration under the kind's member; without a tree,
  // nullptr. A kind stored at the top level gives the tree's members
  // themselves, and an empty map without a tree.
  platform::MapPtr Config() const override {
    constexpr bool kTopLevel = Traits::kTexts.configKey.empty();
    platform::MapPtr none = kTopLevel ? platform::MakeRef<platform::Map>() : nullptr;
    if (!tree_) return none;
    auto text = tree_->ToConfig().MarshalJSON();
    if (!text) return none;
    auto parsed = platform::ParseJson(*text);
    if (!parsed) return none;
    if constexpr (kTopLevel) {
      if (!parsed->is_map() || !parsed->as_map()) return none;
      return parsed->as_map();
    } else {
      auto out = platform::MakeRef<platform::Map>();
      out->emplace(std::string(Traits::kTexts.configKey), std::move(*parsed));
      return out;
    }
  }

  // Brings data.db up to the table model, then runs the tree.
  platform::Result<std::string> Execute(fcc::ExecutionContext& ctx) const override {
    // EnsureSchema makes the same test under the schema lock; testing first
    // keeps concurrent runs off that lock while the model is unchanged.
    if (MustConverge()) TRY(db_->EnsureSchema());
    if (!tree_) return platform::Errorf("{} 未初始化", Traits::kTexts.kindName);
    // A table that data.db could not take stops only the nodes that use it.
    if (db_ && !db_->UnconvergedTables().empty()) {
      std::set<std::string> tables;
      usedTables(*tree_, tables);
      for (const auto& t : tables) TRY(db_->TableStatus(t));
    }
    TRY(RunTree(ctx.DataBoard));
    return std::string();
  }

  // Only an edit of a table the tree uses holds its runs up: while another
  // table is rebuilt, they read the file as it stands.
  bool MustConverge() const override {
    if (!db_ || db_->AlignedRevision() == db_->Revision()) return false;
    std::set<std::string> tables;
    if (tree_) usedTables(*tree_, tables);
    return db_->HasPendingChange(tables);
  }

  // Every statement of the tree prepared against data.db, once the file
  // follows the table model, and every INSERT holding the columns the file
  // requires (statement_check.h). Nothing to prove without a tree or a
  // database: a run of such a node fails before any SQL.
  platform::Status CheckStatements() const override {
    if (!tree_ || !db_) return platform::Ok();
    TRY(db_->EnsureSchema());
    TRY(zedu::datacontractexecutors::PrepareStatements(*db_, zedu::datacontractexecutors::PlannedStatements(*tree_)));
    if constexpr (requires { zedu::datacontractexecutors::PlannedInserts(*tree_); }) {
      TRY(zedu::datacontractexecutors::CheckRequiredColumns(*db_, zedu::datacontractexecutors::PlannedInserts(*tree_)));
    }
    return platform::Ok();
  }

  std::string Name() const override { return std::string(Traits::kTexts.name); }
  // The tree's own validation, then what its runs read through the data
  // contract (input_check.h).
  platform::Status Validate() const override {
    if (!tree_) return platform::Ok();
    TRY(tree_->Validate());
    return zedu::datacontractexecutors::CheckRunInputs(*tree_);
  }
  fcc::NodeKind NodeKind() const override { return fcc::Process; }
  bool UsesContractField(std::string_view parentPath, std::string_view name,
                         std::string_view holderKey) const override {
    return tree_ && tree_->UsesContractField(parentPath, name, holderKey);
  }

  // --- ComponentAwareExecutor: asks for the database component ---
  fcc::ComponentRequest GetComponents() override {
    fcc::ComponentRequest req;
    req.IDs = {kDatabaseComponentID};
    req.Inject = [this](const std::vector<std::shared_ptr<fcc::FlowchartComponent>>& components) {
      auto db = InjectedDB(components);
      if (!db) return;
      TreeChanged();
      db_ = std::move(db);
      if (tree_) tree_->InjectDB(db_);
    };
    return req;
  }

  // --- Design time ---
  // The tree's root, made empty (with the executor's DB) when there is none.
  // Every design edit reaches the tree through here (or Member): what the
  // executor made from the tree is made again for the next run.
  std::shared_ptr<Tree> GetOrCreateRoot() {
    TreeChanged();
    if (!tree_) {
      tree_ = Traits::kNew(backend_ ? backend_->NodeID() : std::string());
      if (db_) std::invoke(Traits::kSetDB, *tree_, db_);
    }
    return tree_;
  }
  // The member with that holder key (empty: the root), or null.
  std::shared_ptr<Tree> Member(const std::string& key) {
    auto root = GetOrCreateRoot();
    return key.empty() ? root : std::invoke(Traits::kByKey, *root, key);
  }
  // The summary view of that member; the kind's "not found" text with the
  // key when no member has it.
  platform::Result<std::string> MemberInfo(const std::string& key) {
    TRY_ASSIGN(auto member, findMember(key));
    return std::invoke(Traits::kInfo, *member);
  }
  // That member's stored configuration as JSON indented by two spaces.
  platform::Result<std::string> MemberConfigJSON(const std::string& key) {
    TRY_ASSIGN(auto member, findMember(key));
    TRY_ASSIGN(std::string text, member->ToConfig().MarshalJSON());
    return zedu::datacontractexecutors::IndentJson(text);
  }

  // Refuses a tree that, stored in the chart with `room` more levels of
  // nesting than it has now, would nest deeper than the chart's readers
  // accept ("嵌套层数过深：…"). Design routes that add nesting ask before
  // they edit, with the most their edit can add as `room`.
  platform::Status CheckStoredDepth(size_t room) const {
    if (!tree_) return platform::Ok();
    TRY_ASSIGN(std::string text, tree_->ToConfig().MarshalJSON());
    // The tree's own object is the node's configuration object when its
    // members stand at the top level, else one member of it.
    constexpr size_t kAbove = fcc::kExecConfigDepth - (Traits::kTexts.configKey.empty() ? 1 : 0);
    return fcc::CheckStoredDepth(text, kAbove + room);
  }

  const std::shared_ptr<Tree>& Root() const { return tree_; }
  const std::shared_ptr<fcc::NodeBackend>& Backend() const { return backend_; }
  const std::shared_ptr<zedu::database::DB>& DB() const { return db_; }

 protected:
  // Runs the tree on a run's board.
  virtual platform::Status RunTree(const std::shared_ptr<datacontract::DataBoard>& board) const {
    TRY(tree_->Execute(board));
    return platform::Ok();
  }
  // The tree, its database or its configuration may have changed: what the
  // executor keeps made from them is stale. Called under the application's
  // exclusive lock, as every edit is.
  virtual void TreeChanged() {}

  // The data contract's definor at `path`: "数据合约未就绪" without a
  // contract, else the contract's own error.
  platform::Result<datacontract::ParamDefinor> DefinorAt(const std::string& path) const {
    auto dc = backend_ ? backend_->DataContract() : nullptr;
    if (!dc) return platform::Errorf("数据合约未就绪");
    return dc->ParamDefinorFromPath(path);
  }

  // After a restore that left a sticky error on `tree`: gives its column
  // usage back, clears it and answers "<kind> 恢复配置失败：<error>".
  static platform::Status RestoreFailed(Tree& tree) {
    const platform::Error err = *tree.Error();
    tree.ReleaseUsage();
    tree.Clear();
    return platform::Wrapf(err, "{} 恢复配置失败：{}", Traits::kTexts.kindName, err.message());
  }

  std::shared_ptr<fcc::NodeBackend> backend_;
  std::shared_ptr<zedu::database::DB> db_;
  std::shared_ptr<Tree> tree_;

 private:
  platform::Result<std::shared_ptr<Tree>> findMember(const std::string& key) {
    auto member = Member(key);
    if (!member) return platform::Errorf("未找到 {}key[{}]对应的{}", Traits::kTexts.keyPrefix, key, Traits::kTexts.noun);
    return member;
  }
};

inline constexpr std::string_view kQuerierExecutorName = "zedu.querier";
inline constexpr std::string_view kSaverExecutorName = "zedu.saver";
inline constexpr std::string_view kDeleterExecutorName = "zedu.deleter";

template <>
struct TreeTraits<zedu::datacontractexecutors::Querier> {
  using Tree = zedu::datacontractexecutors::Querier;
  static constexpr TreeTexts kTexts{kQuerierExecutorName, "querier", "Querier", "querier", "查询器"};
  static constexpr auto kNew = &Tree::LazyNewQuerier;
  static constexpr auto kSetDB = &Tree::LazySetQuerierDB;
  static constexpr auto kByKey = &Tree::GetQuerierByKey;
  static constexpr auto kInfo = &Tree::GetQuerierInfo;
};

template <>
struct TreeTraits<zedu::datacontractexecutors::Saver> {
  using Tree = zedu::datacontractexecutors::Saver;
  static constexpr TreeTexts kTexts{kSaverExecutorName, "", "Saver", "saver", "保存器"};
  static constexpr auto kNew = &Tree::LazyNewSaver;
  static constexpr auto kSetDB = &Tree::SetSaverDB;
  static constexpr auto kByKey = &Tree::GetSaverByKey;
  static constexpr auto kInfo = &Tree::GetSaverInfo;
};

template <>
struct TreeTraits<zedu::datacontractexecutors::Deleter> {
  using Tree = zedu::datacontractexecutors::Deleter;
  static constexpr TreeTexts kTexts{kDeleterExecutorName, "deleter", "Deleter", "deleter", "删除器"};
  static constexpr auto kNew = &Tree::LazyNewDeleter;
  static constexpr auto kSetDB = &Tree::LazySetDeleterDB;
  static constexpr auto kByKey = &Tree::GetDeleterByKey;
  static constexpr auto kInfo = &Tree::GetDeleterInfo;
};

}  // namespace flowchart::flowchartexecutors::dbexecutors
