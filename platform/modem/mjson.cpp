#include "platform/modem/mjson.h"

#include <cstdio>
#include <cstdlib>

namespace plat {
namespace mjson {

namespace {
const Value kNull;

struct Parser {
  const std::string& s;
  size_t i = 0;
  int depth = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  bool lit(const char* w) {
    size_t n = 0;
    while (w[n]) ++n;
    if (s.compare(i, n, w) != 0) return false;
    i += n;
    return true;
  }
  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool string(std::string* out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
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
          if (i + 4 > s.size()) return false;
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hexval(s[i + k]);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<unsigned>(h);
          }
          i += 4;
          // Basic multilingual plane only; surrogates become '?'.
          if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            out->push_back('?');
          } else {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool value(Value* out) {
    ws();
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      if (++depth > 32) return false;
      bool ok = c == '{' ? object(out) : array(out);
      --depth;
      return ok;
    }
    if (c == '"') {
      std::string str;
      if (!string(&str)) return false;
      *out = Value(std::move(str));
      return true;
    }
    if (lit("true")) {
      *out = Value(true);
      return true;
    }
    if (lit("false")) {
      *out = Value(false);
      return true;
    }
    if (lit("null")) {
      *out = Value();
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i;
      if (s[i] == '-') ++i;
      while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' ||
                              s[i] == 'E' || s[i] == '+' || s[i] == '-'))
        ++i;
      std::string num = s.substr(start, i - start);
      char* end = nullptr;
      double d = std::strtod(num.c_str(), &end);
      if (!end || *end) return false;
      *out = Value(static_cast<int64_t>(d));
      return true;
    }
    return false;
  }
  bool object(Value* out) {
    *out = Value::object();
    ++i;
    ws();
    if (i < s.size() && s[i] == '}') {
      ++i;
      return true;
    }
    while (true) {
      ws();
      std::string key;
      if (!string(&key)) return false;
      ws();
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
      Value v;
      if (!value(&v)) return false;
      out->set(key, std::move(v));
      ws();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        return true;
      }
      return false;
    }
  }
  bool array(Value* out) {
    *out = Value::array();
    ++i;
    ws();
    if (i < s.size() && s[i] == ']') {
      ++i;
      return true;
    }
    while (true) {
      Value v;
      if (!value(&v)) return false;
      out->push(std::move(v));
      ws();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ']') {
        ++i;
        return true;
      }
      return false;
    }
  }
};

void dump_str(const std::string& s, std::string* out) {
  out->push_back('"');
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

Value& Value::set(const std::string& key, Value v) {
  if (type_ != Obj) *this = object();
  return obj_[key] = std::move(v);
}

const Value& Value::operator[](size_t i) const { return i < arr_.size() ? arr_[i] : kNull; }

Value& Value::push(Value v) {
  if (type_ != Arr) *this = array();
  arr_.push_back(std::move(v));
  return arr_.back();
}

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
  if (!out || text.size() > (1u << 20)) return false;
  Parser p{text};
  Value v;
  if (!p.value(&v)) return false;
  p.ws();
  if (p.i != text.size()) return false;
  *out = std::move(v);
  return true;
}

}  // namespace mjson
}  // namespace plat
