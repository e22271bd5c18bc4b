// Reading callgrind's output format: name compression, the cost lines of
// each function, and the call lines that carry a callee's inclusive cost.
#include "callgrind_split.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string last_component(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "(id) name" defines id, "(id)" refers to it, a bare name stands alone.
class NameTable {
public:
    std::string resolve(const std::string &text)
    {
        if (text.empty() || text[0] != '(')
            return text;
        size_t close = text.find(')');
        if (close == std::string::npos)
            return text;
        std::string id = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            std::string name = text.substr(close + 1);
            if (!name.empty() && name[0] == ' ')
                name.erase(0, 1);
            names_[id] = name;
            return name;
        }
        return names_[id];
    }

private:
    std::map<std::string, std::string> names_;
};

// The first event count of a cost line after its position fields.
uint64_t line_cost(const std::string &line, int positions)
{
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < positions; ++i)
        if (!(fields >> field))
            return 0;
    uint64_t cost = 0;
    return fields >> cost ? cost : 0;
}

// What the profile says of one function (an object and a name): its own
// instructions by the source file of each line (inlined lines keep the
// file they come from), and what its calls cost, callee by callee.
struct Function {
    std::string object, name;
    std::string listed_file;  // the fl= it is listed under
    std::map<std::string, uint64_t> own_by_file;
    std::map<std::string, uint64_t> calls;  // callee key -> inclusive cost
};

std::string function_key(const std::string &object, const std::string &name)
{
    return object + '\n' + name;
}

struct Reader {
    CallgrindPart &part;
    std::map<std::string, Function> functions_by_key;

    NameTable objects, files, names;
    int positions = 1;
    std::string object, listed_file, line_file;
    Function *current = nullptr;
    // The call being read: set by cob=/cfn=, used by the cost line after calls=.
    std::string call_object, call_name;
    bool in_call = false;

    explicit Reader(CallgrindPart &p) : part(p) {}

    void enter_function(const std::string &name)
    {
        Function &f = functions_by_key[function_key(object, name)];
        f.object = object;
        f.name = name;
        if (f.listed_file.empty())
            f.listed_file = listed_file;
        current = &f;
        line_file = listed_file;
    }

    void cost_line(const std::string &line)
    {
        uint64_t cost = line_cost(line, positions);
        if (current == nullptr)
            return;
        if (in_call) {
            in_call = false;
            std::string callee_object = call_object.empty() ? object : call_object;
            current->calls[function_key(callee_object, call_name)] += cost;
            call_object.clear();
            return;
        }
        current->own_by_file[line_file] += cost;
    }

    void header(const std::string &line)
    {
        if (starts_with(line, "positions:")) {
            std::istringstream words(line.substr(10));
            std::string w;
            positions = 0;
            while (words >> w)
                ++positions;
        } else if (starts_with(line, "desc: Trigger:")) {
            part.trigger = line.substr(14);
            while (!part.trigger.empty() && part.trigger[0] == ' ')
                part.trigger.erase(0, 1);
        } else if (starts_with(line, "summary:") || starts_with(line, "totals:")) {
            std::istringstream words(line.substr(line.find(':') + 1));
            uint64_t total = 0;
            if (words >> total)
                part.total = total;
        }
    }

    void line(const std::string &l)
    {
        if (l.empty())
            return;
        char c = l[0];
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '*') {
            cost_line(l);
            return;
        }
        size_t eq = l.find('='), colon = l.find(':');
        if (eq == std::string::npos || (colon != std::string::npos && colon < eq)) {
            header(l);  // "key: value" lines; a value may hold '=' (desc: Trigger: --dump-before=...)
            return;
        }
        std::string key = l.substr(0, eq), value = l.substr(eq + 1);
        if (key == "ob")
            object = objects.resolve(value);
        else if (key == "fl")
            listed_file = line_file = files.resolve(value);
        else if (key == "fi" || key == "fe")
            line_file = files.resolve(value);
        else if (key == "fn")
            enter_function(names.resolve(value));
        else if (key == "cob")
            call_object = objects.resolve(value);
        else if (key == "cfi" || key == "cfl")
            files.resolve(value);
        else if (key == "cfn")
            call_name = names.resolve(value);
        else if (key == "calls")
            in_call = true;
        // jump=, jcnd= and the like carry no instruction counts of their own
    }
};

// Who a function is: its home file in the source tree and its share, or a
// helper (a library function, a template instantiated from a header
// outside the tree).
struct Verdict {
    bool helper = true;
    std::string home;  // relative to the source tree
    CostShare share = SHARE_OTHER;
};

bool is_cpp(const std::string &path)
{
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".cpp") == 0;
}

// The function's home is the source file of the tree that holds most of its
// own lines, a .cpp before a header: the file callgrind lists a function
// under is that of its first line, which may be an inlined header.
Verdict judge(const Function &f, const std::string &prefix, const std::string &program)
{
    Verdict v;
    if (last_component(f.object) != program)
        return v;
    std::map<std::string, uint64_t> candidates = f.own_by_file;
    candidates.insert({f.listed_file, 0});
    const std::string *best = nullptr;
    uint64_t best_cost = 0;
    bool best_cpp = false;
    for (auto &kv : candidates) {
        if (!starts_with(kv.first, prefix.c_str()))
            continue;
        bool cpp = is_cpp(kv.first);
        if (best == nullptr || (cpp && !best_cpp) || (cpp == best_cpp && kv.second > best_cost)) {
            best = &kv.first;
            best_cost = kv.second;
            best_cpp = cpp;
        }
    }
    if (best == nullptr)
        return v;
    v.helper = false;
    v.home = best->substr(prefix.size());
    v.share = share_of(v.home, f.name);
    return v;
}

}  // namespace

const char *share_name(CostShare share)
{
    static const char *const NAMES[SHARE_COUNT] = {"core", "console model", "controller model",
                                                   "other"};
    return NAMES[share];
}

CostShare share_of(const std::string &file, const std::string &function)
{
    static const char *const CORE_DIRS[] = {"src/driver/", "src/display/", "src/image/",
                                            "src/hostif/", "src/flash/",   "src/chipset/"};
    for (const char *dir : CORE_DIRS)
        if (starts_with(file, dir))
            return SHARE_CORE;
    if (starts_with(file, "src/platform/common/"))
        return SHARE_CONSOLE;
    if (file == "src/platform/sim/sim_platform.cpp") {
        // The glue file holds every platform service: the console and the
        // standard output are the console's, the ports and BIOS the bus's.
        if (starts_with(function, "con_") || starts_with(function, "out_") ||
            starts_with(function, "text_format"))
            return SHARE_CONSOLE;
        if (starts_with(function, "port_") || starts_with(function, "irq_") ||
            starts_with(function, "bios_int") || starts_with(function, "trace_pci_result"))
            return SHARE_MODEL;
        return SHARE_OTHER;
    }
    if (starts_with(file, "src/platform/sim/tq3370") ||
        starts_with(file, "src/platform/sim/chipset_model") ||
        starts_with(file, "src/platform/sim/sim_machine"))
        return SHARE_MODEL;
    return SHARE_OTHER;
}

bool callgrind_read(std::istream &in, const std::string &source_dir, const std::string &program,
                    CallgrindPart &part, std::string &error)
{
    part = CallgrindPart();
    Reader reader(part);
    std::string l;
    bool any = false;
    while (std::getline(in, l)) {
        if (!any && !starts_with(l, "version:") && !starts_with(l, "# callgrind format")) {
            error = "not a callgrind profile";
            return false;
        }
        any = true;
        reader.line(l);
    }
    if (!any) {
        error = "empty profile";
        return false;
    }
    const std::string prefix = source_dir + "/", name = last_component(program);
    std::map<std::string, Verdict> verdicts;
    for (auto &kv : reader.functions_by_key)
        verdicts[kv.first] = judge(kv.second, prefix, name);
    for (auto &kv : reader.functions_by_key) {
        const Function &f = kv.second;
        const Verdict &v = verdicts[kv.first];
        if (v.helper)
            continue;  // charged to its callers through their call lines
        for (auto &own : f.own_by_file) {
            part.share[v.share] += own.second;
            part.by_file[v.home] += own.second;
        }
        for (auto &call : f.calls) {
            auto callee = verdicts.find(call.first);
            if (callee == verdicts.end() || callee->second.helper)
                part.share[v.share] += call.second;
        }
    }
    uint64_t claimed = part.share[SHARE_CORE] + part.share[SHARE_CONSOLE] + part.share[SHARE_MODEL] +
                       part.share[SHARE_OTHER];
    if (claimed > part.total) {
        error = "the shares add up to more than the profile's total";
        return false;
    }
    // What no share claimed: start-up, the loader, helpers of other code.
    part.share[SHARE_OTHER] += part.total - claimed;
    return true;
}
