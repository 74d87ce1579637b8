// Positions in the scenario text: what the parser does not report (nesting
// too deep, a key given twice) and where a field named by its path stands.
#include <set>

#include "loader.h"

namespace qx::sim::loader {

namespace {

// stopped), iterative and bounded by kMaxDepth. Paths are spelt as the loader
// spells them ("ports[1].drives[3].state"); `at` ends as the position of the
// deepest value on the target's path, so an error names the closest place.
class TextWalk {
public:
    TextWalk(std::string_view text, const std::string* target) : t_(text), target_(target) { Run(); }
    std::optional<TextProblem> problem;
    Pos at;

private:
    struct Level {
        bool object;
        size_t pathLen;
        bool matched;  // this container is on the target's path
        size_t next = 0;
        std::set<std::string> keys;
    };

    bool End() const { return i_ >= t_.size(); }
    void Adv() {
        if (t_[i_] == '\n') {
            ++line_;
            col_ = 1;
        } else if ((static_cast<unsigned char>(t_[i_]) & 0xC0) != 0x80) {
            ++col_;
        }
        ++i_;
    }
    void Ws() {
        while (!End() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) Adv();
    }
    static bool Stops(char c) {
        switch (c) {
            case ',': case ']': case '}': case ':': case '"': case ' ': case '\t': case '\r': case '\n': return true;
            default: return false;
        }
    }
    unsigned Hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4 && !End(); ++k) {
            const char c = t_[i_];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) break;
            v = v * 16 + static_cast<unsigned>(d);
            Adv();
        }
        return v;
    }
    static void Utf8(std::string& s, unsigned cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // A string, decoded as the parser decodes it, so that keys compare equal.
    std::string Str() {
        std::string s;
        Adv();  // opening quote
        while (!End() && t_[i_] != '"') {
            if (t_[i_] != '\\') {
                s.push_back(t_[i_]);
                Adv();
                continue;
            }
            Adv();
            if (End()) break;
            const char e = t_[i_];
            Adv();
            switch (e) {
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                case 'u': {
                    unsigned cp = Hex4();
                    if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
                        Adv();
                        Adv();
                        const unsigned lo = Hex4();
                        if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    Utf8(s, cp);
                    break;
                }
                default: s += e; break;  // \" \\ \/
            }
        }
        if (!End()) Adv();
        return s;
    }
    std::string Key() {
        if (t_[i_] == '"') return Str();
        std::string s;
        do {
            s.push_back(t_[i_]);
            Adv();
        } while (!End() && !Stops(t_[i_]));
        return s;
    }
    // The child about to be walked, spelt `seg` after the current path, is on
    // the target's path when its parent is and the target goes on with it.
    bool OnTarget(bool parentMatched, const std::string& seg) const {
        if (!parentMatched || !target_) return false;
        const std::string& t = *target_;
        const size_t p = path_.size(), end = p + seg.size();
        if (end > t.size() || t.compare(p, seg.size(), seg) != 0) return false;
        return end == t.size() || t[end] == '.' || t[end] == '[';
    }

    void Run() {
        bool matched = true;  // the document itself is on every path
        for (;;) {
            // A value starts here.
            Ws();
            if (End()) return;
            const Pos here{line_, col_};
            if (matched) at = here;
            const char c = t_[i_];
            if (c == '{' || c == '[') {
                if (stack_.size() >= kMaxDepth) {
                    problem = TextProblem{here, path_, "", false};
                    return;
                }
                stack_.push_back(Level{c == '{', path_.size(), matched, 0, {}});
                Adv();
            } else if (c == '"') {
                Str();
            } else if (c != ',' && c != ']' && c != '}') {
                do Adv();
                while (!End() && !Stops(t_[i_]));
            }
            // Close what is finished, up to the next value.
            for (;;) {
                if (stack_.empty()) return;
                Level& lv = stack_.back();
                Ws();
                if (End()) return;
                const char d = t_[i_];
                if (d == '}' || d == ']') {
                    Adv();
                    path_.resize(lv.pathLen);
                    stack_.pop_back();
                    continue;
                }
                if (d == ',') {
                    Adv();
                    continue;
                }
                path_.resize(lv.pathLen);
                std::string seg;
                if (lv.object) {
                    const Pos keyPos{line_, col_};
                    std::string key = Key();
                    if (!lv.keys.insert(key).second) {
                        problem = TextProblem{keyPos, path_, key, true};
                        return;
                    }
                    Ws();
                    if (!End() && t_[i_] == ':') Adv();
                    seg = lv.pathLen == 0 ? key : "." + key;
                } else {
                    seg = "[" + std::to_string(lv.next++) + "]";
                }
                matched = OnTarget(lv.matched, seg);
                path_ += seg;
                break;
            }
        }
    }

    std::string_view t_;
    const std::string* target_;
    size_t i_ = 0, line_ = 1, col_ = 1;
    std::string path_;
    std::vector<Level> stack_;
};

}  // namespace

TextFindings WalkText(std::string_view text, const std::string* target) {
    const TextWalk walk(text, target);
    return {walk.problem, walk.at};
}

std::string Where(std::string_view file, Pos p) {
    return std::string(file) + ":" + std::to_string(p.line) + ":" + std::to_string(p.col) + ": ";
}

Pos PosOfByte(std::string_view text, size_t byte) {
    Pos p;
    for (size_t i = 0; i < text.size() && i + 1 < byte; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.col = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++p.col;
        }
    }
    return p;
}
}  // namespace qx::sim::loader
