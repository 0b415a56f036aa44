// A small JSON value for the modem stand-in transport: objects, arrays,
// strings, numbers (int64), booleans and null. Texts are tokenised by jsmn and
// turned into values here; parsing is bounded (depth and size) and never
// throws; a malformed text parses as false.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plat {
namespace mjson {

class Value {
 public:
  enum Type { Null, Bool, Num, Str, Arr, Obj };

  Value() = default;
  Value(int64_t n) : type_(Num), num_(n) {}  // NOLINT: implicit on purpose
  Value(int n) : type_(Num), num_(n) {}      // NOLINT
  Value(bool b) : type_(Bool), num_(b ? 1 : 0) {}
  Value(const char* s) : type_(Str), str_(s ? s : "") {}    // NOLINT
  Value(std::string s) : type_(Str), str_(std::move(s)) {}  // NOLINT
  static Value array() {
    Value v;
    v.type_ = Arr;
    return v;
  }
  static Value object() {
    Value v;
    v.type_ = Obj;
    return v;
  }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Null; }
  bool is_obj() const { return type_ == Obj; }
  bool is_arr() const { return type_ == Arr; }
  bool is_str() const { return type_ == Str; }
  bool is_num() const { return type_ == Num || type_ == Bool; }

  int64_t num(int64_t def = 0) const { return is_num() ? num_ : def; }
  const std::string& str() const { return str_; }

  // Object access; a missing member reads as a shared null value.
  bool has(const std::string& key) const;
  const Value& operator[](const std::string& key) const;
  Value& set(const std::string& key, Value v);
  const std::map<std::string, Value>& members() const { return obj_; }

  // Array access; an index out of range reads as null.
  size_t size() const { return arr_.size(); }
  const Value& operator[](size_t i) const;
  Value& push(Value v);

  // Member helpers with defaults.
  int64_t get_num(const std::string& key, int64_t def = 0) const;
  std::string get_str(const std::string& key, const std::string& def = std::string()) const;

  std::string dump() const;

 private:
  Type type_ = Null;
  int64_t num_ = 0;
  std::string str_;
  std::vector<Value> arr_;
  std::map<std::string, Value> obj_;
};

// Parses one JSON text (at most 1 MiB, nesting at most 32). False on error.
bool parse(const std::string& text, Value* out);

}  // namespace mjson
}  // namespace plat
