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

struct Reader {
    Reader(const std::string &prefix, const std::string &prog, CallgrindPart &p)
        : source_prefix(prefix), program(prog), part(p)
    {
    }
    const std::string source_prefix;  // source_dir + "/"
    const std::string program;        // last component of the executable
    CallgrindPart &part;

    NameTable objects, files, functions;
    int positions = 1;
    std::string object, file;  // of the current function
    bool helper = true;        // the current function is a helper
    CostShare share = SHARE_OTHER;
    std::string relative;      // its home file, relative to the source tree
    // The call being read: set by cob=/cfi=/cfl=, used by the cost line
    // after calls=.
    std::string call_object, call_file;
    bool in_call = false;

    bool in_tree(const std::string &path) const { return starts_with(path, source_prefix.c_str()); }
    bool is_helper(const std::string &obj, const std::string &path) const
    {
        return last_component(obj) != program || !in_tree(path);
    }

    void enter_function(const std::string &name)
    {
        helper = is_helper(object, file);
        relative = in_tree(file) ? file.substr(source_prefix.size()) : file;
        share = helper ? SHARE_OTHER : share_of(relative, name);
    }

    void cost_line(const std::string &line)
    {
        uint64_t cost = line_cost(line, positions);
        if (in_call) {
            in_call = false;
            std::string callee_object = call_object.empty() ? object : call_object;
            std::string callee_file = call_file.empty() ? file : call_file;
            call_object.clear();
            call_file.clear();
            if (!helper && is_helper(callee_object, callee_file))
                part.share[share] += cost;
            return;
        }
        if (helper)
            return;  // charged to its callers through their call lines
        part.share[share] += cost;
        part.by_file[relative] += cost;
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
            file = files.resolve(value);
        else if (key == "fi" || key == "fe")
            files.resolve(value);  // inlined code still belongs to the function it is in
        else if (key == "fn")
            enter_function(functions.resolve(value));
        else if (key == "cob")
            call_object = objects.resolve(value);
        else if (key == "cfi" || key == "cfl")
            call_file = files.resolve(value);
        else if (key == "cfn")
            functions.resolve(value);
        else if (key == "calls")
            in_call = true;
        // jump=, jcnd= and the like carry no instruction counts of their own
    }
};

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
    Reader reader(source_dir + "/", last_component(program), part);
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
