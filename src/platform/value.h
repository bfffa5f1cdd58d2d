// The dynamic value of the data board, of decoded JSON and of stored
// configurations.
//
// A Value is one of: null, bool, signed or unsigned 64-bit integer, double,
// text, time, list, map, or rows. Lists, maps and rows are held by reference
// (Ref): copying a Value that holds one shares the container, exactly as a
// map or slice is shared in a dynamically typed program. That sharing is what
// lets one row map be both a node's row and an entry in its parent's row.
// Texts and times are immutable and shared the same way, so a Value is 16
// bytes whatever it holds and copying one never copies text.
//
// Rows is the list of row maps that loading a data board stores in a parent
// row for an array; it is a kind of its own, distinct from a generic list of
// values, because the data provider treats the two differently.
//
// A Value is not synchronised: a container shared between threads must only be
// read by them (reference counts are atomic, so copying shared values from
// several threads is fine).
#pragma once

#include <atomic>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/time.h"

namespace platform {

// The reference count of an object held by Ref. Copying an object gives the
// copy a count of its own. 32 bits suffice: every reference is at least a
// pointer in memory.
class RefCounted {
 public:
  RefCounted() noexcept = default;
  RefCounted(const RefCounted&) noexcept {}
  RefCounted& operator=(const RefCounted&) noexcept { return *this; }

  // The number of Refs holding this object (for tests and diagnostics).
  uint32_t RefCount() const noexcept { return refs_.load(std::memory_order_relaxed); }

 protected:
  ~RefCounted() = default;

 private:
  template <class T>
  friend class Ref;
  void Retain() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The first reference of a new object: no other thread can see it yet.
  void RetainFirst() const noexcept { refs_.store(1, std::memory_order_relaxed); }
  // True when this dropped the last reference. A count of one is the
  // caller's own reference: no other thread holds one to copy or drop, so the
  // object is freed without the atomic decrement.
  bool Release() const noexcept {
    return refs_.load(std::memory_order_acquire) == 1 || refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

  mutable std::atomic<uint32_t> refs_{0};
};

// A counted reference to a T derived from RefCounted: shared ownership in one
// pointer. The object is deleted with the last Ref.
template <class T>
class Ref {
 public:
  using element_type = T;

  constexpr Ref() noexcept = default;
  constexpr Ref(std::nullptr_t) noexcept {}
  // Takes a reference to `p` (new or already referenced).
  explicit Ref(T* p) noexcept : p_(p) {
    if (p_) p_->Retain();
  }
  Ref(const Ref& o) noexcept : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~Ref() { Drop(p_); }

  Ref& operator=(const Ref& o) noexcept {
    if (o.p_) o.p_->Retain();
    Drop(std::exchange(p_, o.p_));
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) Drop(std::exchange(p_, std::exchange(o.p_, nullptr)));
    return *this;
  }
  Ref& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept { Drop(std::exchange(p_, nullptr)); }
  long use_count() const noexcept { return p_ ? static_cast<long>(p_->RefCount()) : 0; }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  static void Drop(T* p) noexcept {
    if (p && p->Release()) delete p;
  }

  template <class U>
  friend Ref<U> AdoptRef(U* p) noexcept;

  struct Adopt {};
  Ref(T* p, Adopt) noexcept : p_(p) { p_->RetainFirst(); }

  T* p_ = nullptr;
};

// The first Ref of `p`, newly built and not yet held by any Ref.
template <class T>
Ref<T> AdoptRef(T* p) noexcept {
  return Ref<T>(p, typename Ref<T>::Adopt{});
}

// A new T built from `args`, held by its first Ref.
template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
  return AdoptRef(new T(std::forward<Args>(args)...));
}

class Value;
class Map;
class List;
class Rows;

using MapPtr = Ref<Map>;
using ListPtr = Ref<List>;
using RowsPtr = Ref<Rows>;

namespace value_internal {
// Byte-wise order of keys (as std::string compares them), inline: keys are
// short, and a loop beats a call to memcmp on them.
inline bool KeyLess(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The shared, immutable text and time of a Value.
struct StringBox : RefCounted {
  explicit StringBox(std::string s) noexcept : text(std::move(s)) {}
  explicit StringBox(std::string_view s) : text(s) {}
  std::string text;
};
struct TimeBox : RefCounted {
  explicit TimeBox(Time t) noexcept : time(std::move(t)) {}
  Time time;
};
}  // namespace value_internal

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kTime, kList, kMap, kRows };

  Value() noexcept : u_(0) {}
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : u_(0), kind_(Kind::kBool) { b_ = b; }
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) noexcept : kind_(Kind::kInt) {
    i_ = static_cast<int64_t>(i);
  }
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool> && !std::same_as<U, char>)
  Value(U u) noexcept : kind_(Kind::kUint) {
    u_ = static_cast<uint64_t>(u);
  }
  Value(double d) noexcept : kind_(Kind::kDouble) { d_ = d; }
  Value(float f) noexcept : Value(static_cast<double>(f)) {}
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Time t);
  // A null reference makes a null Value, never a Value holding no container.
  Value(ListPtr l) noexcept;
  Value(MapPtr m) noexcept;
  Value(RowsPtr r) noexcept;

  Value(const Value& o) noexcept : u_(0) { CopyFrom(o); }
  Value(Value&& o) noexcept : u_(0) { MoveFrom(std::move(o)); }
  Value& operator=(const Value& o) noexcept {
    if (this != &o) {
      Value keep(std::move(*this));  // o may live inside what this holds
      CopyFrom(o);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value keep(std::move(*this));
      MoveFrom(std::move(o));
    }
    return *this;
  }
  ~Value() {
    if (kind_ >= Kind::kString) Drop();
  }

  // New empty containers.
  static Value NewMap();
  static Value NewList();
  static Value NewRows();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_int() const { return kind_ == Kind::kInt; }
  bool is_uint() const { return kind_ == Kind::kUint; }
  bool is_double() const { return kind_ == Kind::kDouble; }
  // Any integer or floating-point number.
  bool is_number() const { return is_int() || is_uint() || is_double(); }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_time() const { return kind_ == Kind::kTime; }
  bool is_list() const { return kind_ == Kind::kList; }
  bool is_map() const { return kind_ == Kind::kMap; }
  bool is_rows() const { return kind_ == Kind::kRows; }

  // Typed access. REQUIRES: the value is of that kind (checked: a mismatch
  // throws std::bad_variant_access, a programming error).
  bool as_bool() const { return Expect(Kind::kBool), b_; }
  int64_t as_int() const { return Expect(Kind::kInt), i_; }
  uint64_t as_uint() const { return Expect(Kind::kUint), u_; }
  double as_double() const { return Expect(Kind::kDouble), d_; }
  const std::string& as_string() const { return Expect(Kind::kString), s_->text; }
  const Time& as_time() const { return Expect(Kind::kTime), t_->time; }
  const ListPtr& as_list() const { return Expect(Kind::kList), l_; }
  const MapPtr& as_map() const { return Expect(Kind::kMap), m_; }
  const RowsPtr& as_rows() const { return Expect(Kind::kRows), r_; }

  // Checked access: nullptr when the value is of another kind.
  const bool* if_bool() const { return is_bool() ? &b_ : nullptr; }
  const int64_t* if_int() const { return is_int() ? &i_ : nullptr; }
  const uint64_t* if_uint() const { return is_uint() ? &u_ : nullptr; }
  const double* if_double() const { return is_double() ? &d_ : nullptr; }
  const std::string* if_string() const { return is_string() ? &as_string() : nullptr; }
  const Time* if_time() const { return is_time() ? &as_time() : nullptr; }
  // The container, or nullptr when the value is of another kind.
  List* if_list() const { return is_list() ? l_.get() : nullptr; }
  Map* if_map() const { return is_map() ? m_.get() : nullptr; }
  Rows* if_rows() const { return is_rows() ? r_.get() : nullptr; }

  // The text, moved out when this Value is its only holder and copied
  // otherwise. REQUIRES: is_string().
  std::string TakeString() &&;

  // Any number as a double (0 for other kinds).
  double ToDouble() const;

  // Same kind and equal content. Numbers of different kinds are unequal (an
  // int64 1 is not a double 1.0), containers compare element by element (two
  // shared handles to one container are equal at once), times by instant.
  friend bool operator==(const Value& a, const Value& b);

 private:
  void Expect(Kind k) const {
    if (kind_ != k) ThrowKindMismatch();
  }
  [[noreturn]] static void ThrowKindMismatch();
  // Take the content of `o`. REQUIRES: this holds nothing (null).
  void CopyFrom(const Value& o) noexcept {
    switch (o.kind_) {
      case Kind::kNull:
      case Kind::kBool:
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kDouble: std::memcpy(static_cast<void*>(this), &o, sizeof(Value)); return;
      case Kind::kString: new (&s_) Ref<value_internal::StringBox>(o.s_); break;
      case Kind::kTime: new (&t_) Ref<value_internal::TimeBox>(o.t_); break;
      case Kind::kList: new (&l_) ListPtr(o.l_); break;
      case Kind::kMap: new (&m_) MapPtr(o.m_); break;
      case Kind::kRows: new (&r_) RowsPtr(o.r_); break;
    }
    kind_ = o.kind_;
  }
  void MoveFrom(Value&& o) noexcept {
    switch (o.kind_) {
      case Kind::kNull:
      case Kind::kBool:
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kDouble: std::memcpy(static_cast<void*>(this), &o, sizeof(Value)); return;
      // A moved-from reference holds nothing: forgetting it needs no release.
      case Kind::kString: new (&s_) Ref<value_internal::StringBox>(std::move(o.s_)); break;
      case Kind::kTime: new (&t_) Ref<value_internal::TimeBox>(std::move(o.t_)); break;
      case Kind::kList: new (&l_) ListPtr(std::move(o.l_)); break;
      case Kind::kMap: new (&m_) MapPtr(std::move(o.m_)); break;
      case Kind::kRows: new (&r_) RowsPtr(std::move(o.r_)); break;
    }
    kind_ = std::exchange(o.kind_, Kind::kNull);
  }
  // Releases the held text, time or container and leaves null.
  // REQUIRES: kind_ >= kString.
  void Drop() noexcept;

  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double d_;
    Ref<value_internal::StringBox> s_;
    Ref<value_internal::TimeBox> t_;
    ListPtr l_;
    MapPtr m_;
    RowsPtr r_;
  };
  Kind kind_ = Kind::kNull;
};

static_assert(sizeof(Value) == 16);

// A list of values.
class List : public RefCounted, public std::vector<Value> {
 public:
  using std::vector<Value>::vector;
  List() = default;
  List(const std::vector<Value>& v) : std::vector<Value>(v) {}
  List(std::vector<Value>&& v) noexcept : std::vector<Value>(std::move(v)) {}
};

// The row maps of a parent row's array.
class Rows : public RefCounted, public std::vector<MapPtr> {
 public:
  using std::vector<MapPtr>::vector;
  Rows() = default;
};

// A map from text keys to values, iterated in key order (byte-wise), with the
// members of std::map that this code base uses. Entries lie in one sorted
// array (a map of one entry holds it inline), so inserting or erasing moves
// the later entries and invalidates iterators and references into the map.
class Map : public RefCounted {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using size_type = size_t;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  Map() noexcept { heap_.data = nullptr; }
  // A new empty map with room for `capacity` entries in the same block as the
  // map itself: one allocation for a map that will not grow past it.
  static MapPtr WithCapacity(size_t capacity);
  // Later duplicates of a key are ignored, as std::map does.
  Map(std::initializer_list<std::pair<const std::string, Value>> entries);
  Map(const Map& o);
  Map(Map&& o) noexcept;
  Map& operator=(const Map& o);
  Map& operator=(Map&& o) noexcept;
  ~Map();

  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  std::reverse_iterator<iterator> rbegin() noexcept { return std::reverse_iterator<iterator>(end()); }
  std::reverse_iterator<iterator> rend() noexcept { return std::reverse_iterator<iterator>(begin()); }
  std::reverse_iterator<const_iterator> rbegin() const noexcept { return std::reverse_iterator<const_iterator>(end()); }
  std::reverse_iterator<const_iterator> rend() const noexcept { return std::reverse_iterator<const_iterator>(begin()); }

  size_t size() const noexcept { return size_ & kSizeMask; }
  bool empty() const noexcept { return size() == 0; }
  void clear() noexcept;
  // Room for `n` entries without moving them again.
  void reserve(size_t n);

  iterator find(std::string_view key) noexcept;
  const_iterator find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != end(); }
  size_t count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
  // The first entry whose key is not less than `key`.
  iterator lower_bound(std::string_view key) noexcept;
  const_iterator lower_bound(std::string_view key) const noexcept;
  // Throws std::out_of_range when the key is missing.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;

  // The value of `key`, inserted as null when missing.
  Value& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Inserts `key` with a value built from `args` unless the key is present.
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const std::string_view k(key);
    iterator pos = lower_bound(k);
    if (pos != end() && pos->first == k) return {pos, false};
    return {InsertAt(pos, std::string(std::forward<K>(key)), Value(std::forward<Args>(args)...)), true};
  }
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> insert(value_type entry) { return try_emplace(std::move(entry.first), std::move(entry.second)); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }
  // Sets `key` to `value`, inserting it when missing.
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    const std::string_view k(key);
    iterator pos = lower_bound(k);
    if (pos != end() && pos->first == k) {
      pos->second = std::forward<V>(value);
      return {pos, false};
    }
    return {InsertAt(pos, std::string(std::forward<K>(key)), Value(std::forward<V>(value))), true};
  }

  // Erases and returns the position after the erased entry.
  iterator erase(const_iterator pos);
  size_t erase(std::string_view key);

  // Appends an entry whose key is greater than every key present (entries
  // built in key order, as when copying a map or reading sorted fields).
  // REQUIRES: that order; checked in debug builds.
  void AppendInOrder(std::string key, Value value) {
    const size_t n = size();
    assert(n == 0 || value_internal::KeyLess(data()[n - 1].first, key));
    if (n == capacity()) Regrow(n < 2 ? 4 : n * 2);
    new (data() + n) value_type(std::move(key), std::move(value));
    set_size(n + 1);
  }
  // As AppendInOrder, with a null value that the caller then sets in place.
  Value& AppendNullInOrder(std::string_view key) {
    const size_t n = size();
    assert(n == 0 || value_internal::KeyLess(data()[n - 1].first, key));
    if (n == capacity()) Regrow(n < 2 ? 4 : n * 2);
    value_type* entry =
        new (data() + n) value_type(std::piecewise_construct, std::forward_as_tuple(key), std::tuple<>());
    set_size(n + 1);
    return entry->second;
  }

  friend bool operator==(const Map& a, const Map& b);

  // A map made by WithCapacity lies in a block larger than the class: maps
  // are freed without naming a size.
  static void* operator new(size_t n) { return ::operator new(n); }
  static void operator delete(void* p) noexcept { ::operator delete(p); }

 private:
  // Marks `size_` when the entries lie in an array rather than inline.
  static constexpr uint32_t kHeapBit = uint32_t{1} << 31;
  // Marks `size_` when that array lies after the map in its own block
  // (WithCapacity) and is freed with it.
  static constexpr uint32_t kTrailBit = uint32_t{1} << 30;
  static constexpr uint32_t kSizeMask = kTrailBit - 1;

  bool on_heap() const noexcept { return (size_ & kHeapBit) != 0; }
  // Whether the entries lie in an array of their own, freed with the map.
  bool owns_array() const noexcept { return (size_ & (kHeapBit | kTrailBit)) == kHeapBit; }
  value_type* data() noexcept { return on_heap() ? heap_.data : &one_; }
  const value_type* data() const noexcept { return on_heap() ? heap_.data : &one_; }
  size_t capacity() const noexcept { return on_heap() ? heap_.cap : 1; }
  void set_size(size_t n) noexcept { size_ = static_cast<uint32_t>(n) | (size_ & ~kSizeMask); }
  iterator InsertAt(iterator pos, std::string&& key, Value&& value);
  // Moves the entries into a heap array of `cap` entries.
  void Regrow(size_t cap);
  // Destroys the entries and frees their array: leaves an empty inline map.
  void FreeAll() noexcept;
  // REQUIRES: this is empty and inline.
  void StealFrom(Map&& o) noexcept;

  uint32_t size_ = 0;
  union {
    value_type one_;  // the single entry while not on the heap
    struct {
      value_type* data;
      size_t cap;
    } heap_;
  };
};

static_assert(sizeof(Map) == 56, "a map of one entry fills one 64-byte allocation");

// A new map holding the given entries.
MapPtr MakeMap(std::initializer_list<std::pair<const std::string, Value>> entries = {});
// A new list holding the given values.
ListPtr MakeList(std::initializer_list<Value> values = {});

}  // namespace platform
