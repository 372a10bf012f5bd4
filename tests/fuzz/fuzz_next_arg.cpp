// next_arg over a writable copy of any text, walked word by word as the
// placement code walks the command line: every parameter and value must lie
// inside the copy and be terminated there, every call must move on, and the
// walk must end.  The copy is exactly as long as the text, so ASan reports
// any access past it.  parse_option_str is checked against a list split on
// commas.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decompressor/args.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool inside(const char* p, const char* begin, const char* end) { return p >= begin && p <= end; }

bool ref_option_in_list(const std::string& list, const std::string& option)
{
    size_t start = 0;
    while (start < list.size()) {
        size_t comma = list.find(',', start);
        size_t stop = comma == std::string::npos ? list.size() : comma;
        if (list.compare(start, stop - start, option) == 0)
            return true;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t optlen = data[0] % 8;
    data++;
    size--;
    if (optlen > size)
        return 0;
    std::string option((const char*)data, optlen);
    option = option.c_str();
    std::string text((const char*)data + optlen, size - optlen);
    text = text.c_str();

    // The list helper sees the text as a comma-separated list.  An option
    // that itself holds a comma has no meaning as a list element; it is
    // still run, for memory safety, but not compared.
    bool found = parse_option_str(text.c_str(), option.c_str());
    if (option.find(',') == std::string::npos)
        check(found == ref_option_in_list(text, option));

    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    char* const begin = copy.data();
    char* const end = begin + text.size();  // the terminator

    char* args = skip_spaces(begin);
    check(inside(args, begin, end) && (args == end || !char_is_space(*args)));
    size_t calls = 0;
    while (*args) {
        char *param, *val;
        char* next = next_arg(args, &param, &val);
        check(next > args && inside(next, begin, end));
        check(inside(param, begin, end) && inside(param + std::strlen(param), begin, end));
        check(!val || (inside(val, begin, end) && inside(val + std::strlen(val), begin, end)));
        check(*next == 0 || !char_is_space(*next));
        check(++calls <= text.size());
        args = next;
    }
    return 0;
}
