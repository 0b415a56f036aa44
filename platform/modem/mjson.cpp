/*
 * Converts JSON text to a Value tree and back. parse has jsmn split the text into a flat token
 * array, then build walks that array recursively with one shared index, using unescape for strings
 * and keys and primitive for bare words. A failure at any level travels up as false, and the
 * caller's value is written only once the whole text has been accepted. In the other direction
 * dump_into walks the tree and appends to a single string.
 */
#include "platform/modem/mjson.h"

#include <jsmn.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace plat {
namespace mjson {

namespace {
// Returned by reference for a missing member or index, so chained reads such as
// m["report"].get_num(...) work without a check at each step.
const Value kNull;

constexpr size_t kMaxText = 1u << 20;
// Limits the recursion of build. The outermost value is at depth 0, so a value at depth 32 is
// accepted and one at 33 refused.
constexpr int kMaxDepth = 32;

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte tells the length and each further byte carries six bits: 0xE9 becomes C3 A9.
// Surrogate values do not get here, since unescape joins or refuses them.
void put_utf8(unsigned cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Four hex digits at S[I..I+3] (bounds checked by the caller).
bool hex4(const char* s, unsigned* cp) {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hexval(s[k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<unsigned>(h);
  }
  *cp = v;
  return true;
}

// The text of a string token with its escapes resolved. jsmn has checked the
// escape letters; raw control bytes are refused here (JSON requires escapes).
bool unescape(const char* s, size_t n, std::string* out) {
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // and be refused as control bytes.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i >= n) return false;
    switch (s[i]) {
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        unsigned cp = 0;
        // The index is on the 'u', so five characters must remain: the 'u' and four digits. Adding
        // 4 leaves it on the last digit, and the loop steps past that.
        if (n - i < 5 || !hex4(s + i + 1, &cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low one.
          unsigned lo = 0;
          // Seven characters must remain: the last digit of the first escape and the six of the
          // second. The length is tested first, so the reads after it stay in bounds.
          if (n - i < 7 || s[i + 1] != '\\' || s[i + 2] != 'u' || !hex4(s + i + 3, &lo) ||
              lo < 0xDC00 || lo > 0xDFFF)
            return false;
          i += 6;
          // Each half gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        put_utf8(cp, out);
        break;
      }
      default:
        out->push_back(s[i]);
        break;  // '"', '\\', '/'
    }
  }
  return true;
}

// A primitive token: true, false, null or a number (kept as int64, fractions
// cut toward zero). jsmn's lenient mode lets any bare word through; this does not.
bool primitive(const char* s, size_t n, Value* out) {
  // The copy gives strtoll and strtod a terminated string; the token itself lies in the middle of
  // the text.
  std::string t(s, n);
  if (t == "true" || t == "false") {
    *out = Value(t == "true");
    return true;
  }
  if (t == "null") {
    *out = Value();
    return true;
  }
  // Keeps out words that strtod would take as numbers, such as "inf" and "nan". "-inf" passes here
  // and is refused by the finite test below.
  if (t.empty() || !(t[0] == '-' || (t[0] >= '0' && t[0] <= '9'))) return false;
  char* end = nullptr;
  errno = 0;
  // Integers are tried first because a double is exact only up to 2^53. "12.7" stops at the point
  // and goes on to strtod, which yields 12; an integer too large sets errno and then fails the
  // range test.
  long long ll = std::strtoll(t.c_str(), &end, 10);
  if (end && *end == '\0' && errno == 0) {
    *out = Value(static_cast<int64_t>(ll));
    return true;
  }
  double d = std::strtod(t.c_str(), &end);
  if (!end || *end != '\0' || !std::isfinite(d)) return false;
  // A number beyond the int64 range has no value here (converting it would be undefined).
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  *out = Value(static_cast<int64_t>(d));
  return true;
}

// Builds the value of token *I (and its children) and advances *I past them.
bool build(const std::string& text, const std::vector<jsmntok_t>& toks, size_t* i, int depth,
           Value* out) {
  if (*i >= toks.size() || depth > kMaxDepth) return false;
  // Tokens lie in document order, a parent before its children. For {"a":[1,2]} they are object,
  // key, array, 1, 2, and the index ends at 5.
  const jsmntok_t& t = toks[(*i)++];
  if (t.start < 0 || t.end < t.start) return false;
  const char* s = text.data() + t.start;
  size_t n = static_cast<size_t>(t.end - t.start);
  switch (t.type) {
    case JSMN_STRING: {
      std::string v;
      if (!unescape(s, n, &v)) return false;
      *out = Value(std::move(v));
      return true;
    }
    case JSMN_PRIMITIVE:
      return primitive(s, n, out);
    case JSMN_ARRAY: {
      *out = Value::array();
      for (int k = 0; k < t.size; ++k) {
        Value v;
        if (!build(text, toks, i, depth + 1, &v)) return false;
        out->push(std::move(v));
      }
      return true;
    }
    case JSMN_OBJECT: {
      *out = Value::object();
      for (int k = 0; k < t.size; ++k) {
        // Each member: a string key token with exactly one value.
        if (*i >= toks.size()) return false;
        const jsmntok_t& key = toks[*i];
        if (key.type != JSMN_STRING || key.size != 1) return false;
        std::string name;
        if (!unescape(text.data() + key.start, static_cast<size_t>(key.end - key.start), &name))
          return false;
        ++*i;
        Value v;
        if (!build(text, toks, i, depth + 1, &v)) return false;
        // A repeated key overwrites the earlier one, so the last value wins.
        out->set(name, std::move(v));
      }
      return true;
    }
    default:
      return false;
  }
}

void dump_str(const std::string& s, std::string* out) {
  out->push_back('"');
  // Read as unsigned so that bytes from 0x80 up do not look like control bytes; they pass through
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20) {
          // Control bytes travel escaped so that every message stays one line.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          *out += buf;
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// Object members come out in key order, not in the order they were set, because they are kept in a
// std::map.
void dump_into(const Value& v, std::string* out) {
  switch (v.type()) {
    case Value::Null:
      *out += "null";
      break;
    case Value::Bool:
      *out += v.num() ? "true" : "false";
      break;
    case Value::Num:
      *out += std::to_string(v.num());
      break;
    case Value::Str:
      dump_str(v.str(), out);
      break;
    case Value::Arr: {
      out->push_back('[');
      for (size_t k = 0; k < v.size(); ++k) {
        if (k) out->push_back(',');
        dump_into(v[k], out);
      }
      out->push_back(']');
      break;
    }
    case Value::Obj: {
      out->push_back('{');
      bool first = true;
      for (const auto& m : v.members()) {
        if (!first) out->push_back(',');
        first = false;
        dump_str(m.first, out);
        out->push_back(':');
        dump_into(m.second, out);
      }
      out->push_back('}');
      break;
    }
  }
}
}  // namespace

bool Value::has(const std::string& key) const { return obj_.count(key) != 0; }

const Value& Value::operator[](const std::string& key) const {
  auto it = obj_.find(key);
  return it == obj_.end() ? kNull : it->second;
}

// A value that is not an object drops its old content and becomes an empty object first, so a
// default Value can be filled directly.
Value& Value::set(const std::string& key, Value v) {
  if (type_ != Obj) *this = object();
  return obj_[key] = std::move(v);
}

const Value& Value::operator[](size_t i) const { return i < arr_.size() ? arr_[i] : kNull; }

// Turns any other type into an empty array first. The returned reference holds only until the next
// push, which may move the elements.
Value& Value::push(Value v) {
  if (type_ != Arr) *this = array();
  arr_.push_back(std::move(v));
  return arr_.back();
}

// Booleans count as numbers, so true reads as 1. A member of another type, such as the string "5",
// gives the default just as a missing one does.
int64_t Value::get_num(const std::string& key, int64_t def) const {
  const Value& v = (*this)[key];
  return v.is_num() ? v.num() : def;
}

std::string Value::get_str(const std::string& key, const std::string& def) const {
  const Value& v = (*this)[key];
  return v.is_str() ? v.str() : def;
}

std::string Value::dump() const {
  std::string out;
  dump_into(*this, &out);
  return out;
}

bool parse(const std::string& text, Value* out) {
  if (!out || text.empty() || text.size() > kMaxText) return false;
  // First pass counts the tokens, the second fills them.
  jsmn_parser p;
  jsmn_init(&p);
  // Without a token array jsmn only counts. Zero means the text held no value, and a negative
  // result is a syntax error.
  int count = jsmn_parse(&p, text.data(), text.size(), nullptr, 0);
  if (count <= 0) return false;
  std::vector<jsmntok_t> toks(static_cast<size_t>(count));
  // The first pass left the parser at the end of the text, so it must be reset before the second.
  jsmn_init(&p);
  if (jsmn_parse(&p, text.data(), text.size(), toks.data(), toks.size()) != count) return false;
  size_t i = 0;
  Value v;
  // Tokens left over mean more than one top-level value: "{} {}" gives two tokens, build uses one,
  // and the text is refused.
  if (!build(text, toks, &i, 0, &v) || i != toks.size()) return false;  // one value, whole
  *out = std::move(v);
  return true;
}

}  // namespace mjson
}  // namespace plat
