/*
 * Holds the working parts of a tagged value and of a map kept as one array of entries sorted by
 * key. A Value refers to its strings, times and containers through counted references, and kind_
 * tells which member is in use; Drop and equality switch on it. Map lookups search the array by
 * halves, and inserts and erases shift entries to keep it sorted and without gaps. The array may
 * sit in the Map, behind it in the same heap block, or in an allocation of its own; flag bits in
 * size_ tell which, and only the last is freed separately.
 */
#include "platform/value.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <variant>

namespace platform {

using value_internal::StringBox;
using value_internal::TimeBox;

Value::Value(std::string s) : kind_(Kind::kString) { new (&s_) Ref<StringBox>(MakeRef<StringBox>(std::move(s))); }

Value::Value(std::string_view s) : kind_(Kind::kString) { new (&s_) Ref<StringBox>(MakeRef<StringBox>(s)); }

Value::Value(Time t) : kind_(Kind::kTime) { new (&t_) Ref<TimeBox>(MakeRef<TimeBox>(std::move(t))); }

Value::Value(ListPtr l) noexcept : u_(0) {
  if (l) {
    new (&l_) ListPtr(std::move(l));
    kind_ = Kind::kList;
  }
}

Value::Value(MapPtr m) noexcept : u_(0) {
  if (m) {
    new (&m_) MapPtr(std::move(m));
    kind_ = Kind::kMap;
  }
}

Value::Value(RowsPtr r) noexcept : u_(0) {
  if (r) {
    new (&r_) RowsPtr(std::move(r));
    kind_ = Kind::kRows;
  }
}

Value Value::NewMap() { return Value(MakeRef<Map>()); }
Value Value::NewList() { return Value(MakeRef<List>()); }
Value Value::NewRows() { return Value(MakeRef<Rows>()); }

void Value::ThrowKindMismatch() { throw std::bad_variant_access(); }

void Value::Drop() noexcept {
  switch (kind_) {
    case Kind::kString: s_.~Ref(); break;
    case Kind::kTime: t_.~Ref(); break;
    case Kind::kList: l_.~Ref(); break;
    case Kind::kMap: m_.~Ref(); break;
    case Kind::kRows: r_.~Ref(); break;
    default: break;
  }
  kind_ = Kind::kNull;
  u_ = 0;
}

std::string Value::TakeString() && {
  Expect(Kind::kString);
  // With a count of 1 nobody else holds the text and it can be moved out; a shared one is copied,
  // or the other holders would find it emptied.
  if (s_->RefCount() == 1) return std::move(s_->text);
  return s_->text;
}

double Value::ToDouble() const {
  switch (kind()) {
    case Kind::kInt: return static_cast<double>(i_);
    case Kind::kUint: return static_cast<double>(u_);
    case Kind::kDouble: return d_;
    default: return 0;
  }
}

bool operator==(const Value& a, const Value& b) {
  // Numbers of different kinds are unequal: int 1 is neither uint 1 nor double 1.0.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.b_ == b.b_;
    case Value::Kind::kInt: return a.i_ == b.i_;
    case Value::Kind::kUint: return a.u_ == b.u_;
    case Value::Kind::kDouble: return a.d_ == b.d_;
    case Value::Kind::kString: return a.s_ == b.s_ || a.s_->text == b.s_->text;
    case Value::Kind::kTime: return a.t_->time == b.t_->time;
    case Value::Kind::kList: return a.l_ == b.l_ || static_cast<const std::vector<Value>&>(*a.l_) == *b.l_;
    case Value::Kind::kMap: return a.m_ == b.m_ || *a.m_ == *b.m_;
    case Value::Kind::kRows: {
      const Rows& ra = *a.r_;
      const Rows& rb = *b.r_;
      if (&ra == &rb) return true;
      if (ra.size() != rb.size()) return false;
      for (size_t i = 0; i < ra.size(); ++i) {
        const MapPtr& x = ra[i];
        const MapPtr& y = rb[i];
        // Two null rows are equal, a null and a map are not.
        if (x != y && (!x || !y || !(*x == *y))) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- Map ----

namespace {

using Entry = Map::value_type;

Entry* AllocateEntries(size_t n) { return static_cast<Entry*>(::operator new(n * sizeof(Entry))); }
void FreeEntries(Entry* p) noexcept { ::operator delete(p); }

bool EntryLess(const Entry& e, std::string_view key) noexcept { return value_internal::KeyLess(e.first, key); }

}  // namespace

Map::Map(std::initializer_list<std::pair<const std::string, Value>> entries) : Map() {
  reserve(entries.size());
  for (const auto& [key, value] : entries) try_emplace(key, value);
}

Map::Map(const Map& o) : Map() {
  reserve(o.size());
  Entry* out = data();
  for (const Entry& e : o) {
    new (out++) Entry(e);
    // Raised entry by entry: should a copy throw, the destructor, which runs because Map() has
    // completed, destroys just the entries built.
    set_size(size() + 1);
  }
}

MapPtr Map::WithCapacity(size_t capacity) {
  if (capacity <= 1) return MakeRef<Map>();
  if (capacity > kSizeMask) throw std::length_error("platform::Map: too many entries");
  // The Map and its array share one block, so the entries behind it are aligned only if the size
  // of a Map is a multiple of their alignment.
  static_assert(sizeof(Map) % alignof(Entry) == 0);
  void* block = ::operator new(sizeof(Map) + capacity * sizeof(Entry));
  Map* map = ::new (block) Map();
  map->heap_.data = reinterpret_cast<Entry*>(static_cast<char*>(block) + sizeof(Map));
  map->heap_.cap = capacity;
  map->size_ = kHeapBit | kTrailBit;
  return AdoptRef(map);
}

Map::Map(Map&& o) noexcept : Map() { StealFrom(std::move(o)); }

// Requires *this to hold no entries and own no array, since it overwrites heap_ and size_. Only an
// array of its own can change hands by pointer; o ends up empty either way.
void Map::StealFrom(Map&& o) noexcept {
  if (o.owns_array()) {
    heap_ = o.heap_;
    size_ = o.size_;
    o.heap_.data = nullptr;
    o.size_ = 0;
  } else if (o.size() > 0) {
    // Inline, or in the block of `o` itself: the entries move one by one
    // (running out of memory here ends the program, as in any noexcept move).
    reserve(o.size());
    Entry* out = data();
    for (Entry& e : o) {
      new (out++) Entry(std::move(e));
      set_size(size() + 1);
    }
    o.clear();
  }
}

Map& Map::operator=(const Map& o) {
  // Copies first, so that a throw leaves *this as it was.
  if (this != &o) *this = Map(o);
  return *this;
}

Map& Map::operator=(Map&& o) noexcept {
  if (this != &o) {
    FreeAll();
    StealFrom(std::move(o));
  }
  return *this;
}

Map::~Map() { FreeAll(); }

void Map::FreeAll() noexcept {
  clear();
  if (owns_array()) FreeEntries(heap_.data);
  // Clears the flag bits too, so the array is not freed again.
  size_ = 0;
  heap_.data = nullptr;
}

void Map::clear() noexcept {
  Entry* d = data();
  for (size_t i = 0, n = size(); i < n; ++i) d[i].~Entry();
  set_size(0);
}

void Map::reserve(size_t n) {
  if (n > capacity()) Regrow(n);
}

void Map::Regrow(size_t cap) {
  if (cap > kSizeMask) throw std::length_error("platform::Map: too many entries");
  Entry* fresh = AllocateEntries(cap);
  Entry* old = data();
  const size_t n = size();
  for (size_t i = 0; i < n; ++i) {
    new (fresh + i) Entry(std::move(old[i]));
    old[i].~Entry();
  }
  if (owns_array()) FreeEntries(heap_.data);
  heap_.data = fresh;
  heap_.cap = cap;
  // Sets the heap flag without the trailing one: from here on the array is owned, and a trailing
  // one that it replaces stays unused in the block.
  size_ = static_cast<uint32_t>(n) | kHeapBit;
}

Map::iterator Map::lower_bound(std::string_view key) noexcept { return std::lower_bound(begin(), end(), key, EntryLess); }

Map::const_iterator Map::lower_bound(std::string_view key) const noexcept {
  return std::lower_bound(begin(), end(), key, EntryLess);
}

Map::iterator Map::find(std::string_view key) noexcept {
  iterator pos = lower_bound(key);
  return pos != end() && pos->first == key ? pos : end();
}

Map::const_iterator Map::find(std::string_view key) const noexcept {
  const_iterator pos = lower_bound(key);
  return pos != end() && pos->first == key ? pos : end();
}

Value& Map::at(std::string_view key) {
  iterator pos = find(key);
  if (pos == end()) throw std::out_of_range("platform::Map::at: no such key");
  return pos->second;
}

const Value& Map::at(std::string_view key) const {
  const_iterator pos = find(key);
  if (pos == end()) throw std::out_of_range("platform::Map::at: no such key");
  return pos->second;
}

Map::iterator Map::InsertAt(iterator pos, std::string&& key, Value&& value) {
  // Kept as an index because Regrow moves the entries and leaves pos dangling. pos has to be where
  // lower_bound puts the key, or the order breaks.
  const size_t index = static_cast<size_t>(pos - begin());
  const size_t n = size();
  if (n == capacity()) Regrow(std::max<size_t>(4, n * 2));
  Entry* d = data();
  if (index == n) {
    new (d + n) Entry(std::move(key), std::move(value));
  } else {
    // The slot past the end is raw memory, so the last entry is constructed there and the others
    // are assigned. With 4 entries and index 1, d[3] goes to d[4], then d[2] and d[1] go to d[3]
    // and d[2], which leaves d[1] for the new entry.
    new (d + n) Entry(std::move(d[n - 1]));
    std::move_backward(d + index, d + n - 1, d + n);
    d[index].first = std::move(key);
    d[index].second = std::move(value);
  }
  set_size(n + 1);
  return d + index;
}

Map::iterator Map::erase(const_iterator pos) {
  Entry* d = data();
  const size_t index = static_cast<size_t>(pos - d);
  const size_t n = size();
  // With 4 entries and index 1, d[2] and d[3] move down one and the moved-from d[3] is destroyed.
  // pos must not be end().
  std::move(d + index + 1, d + n, d + index);
  d[n - 1].~Entry();
  set_size(n - 1);
  return d + index;
}

size_t Map::erase(std::string_view key) {
  iterator pos = find(key);
  if (pos == end()) return 0;
  erase(pos);
  return 1;
}

bool operator==(const Map& a, const Map& b) {
  if (&a == &b) return true;
  if (a.size() != b.size()) return false;
  // Both arrays are sorted by key, so equal maps hold equal keys at the same index and one pass is
  // enough.
  const Entry* ib = b.begin();
  for (const Entry& e : a) {
    if (e.first != ib->first || !(e.second == ib->second)) return false;
    ++ib;
  }
  return true;
}

MapPtr MakeMap(std::initializer_list<std::pair<const std::string, Value>> entries) { return MakeRef<Map>(entries); }

ListPtr MakeList(std::initializer_list<Value> values) { return MakeRef<List>(values); }

}  // namespace platform
