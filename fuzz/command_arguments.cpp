// A page or a script on loopback hands any JSON as a command's arguments. Read as the
// bridge reads it, the value goes through the one wrapper mechanism for bodies that take
// every kind of argument: each call is answered exactly once, a refusal is a JSON string
// that names the argument, a body runs only with every argument decoded, and what it
// answers reads back as strict JSON.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/path_argument.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/command_registry.hpp"

namespace {

using namespace mavelin;

struct Item {
    StoredPathArgument path;
    std::optional<std::uint32_t> year;
    std::vector<std::int64_t> ids;
    std::optional<float> gain;
};
MAVELIN_RECORD(Item, path, year, ids, gain)

class FuzzApp : public App {
public:
    void emit(std::string_view, const json&) noexcept override {}
};

// Echoes what it was handed, so a value that cannot be written would show in the answer.
json texts(std::string s, std::optional<std::string> o, std::vector<std::string> l,
           std::optional<std::vector<std::string>> ol, PathArgument p) {
    return json{s, o, l, ol, std::string(p)};
}
json numbers(bool b, std::optional<bool> ob, double d, std::optional<double> od, float f, std::uint8_t u8,
             std::uint16_t u16, std::int32_t i32, std::uint32_t u32, std::uint64_t u64, std::int64_t i64) {
    return json{b, ob, d, od, f, u8, u16, i32, u32, u64, i64};
}
Result<std::vector<Item>> records(std::vector<Item> items, std::optional<Item> one, std::map<std::string, std::string> m,
                                  json any) {
    if (m.size() > 1 && any.is_null()) return fail("Failed to get artists: disk I/O error");
    if (one) items.push_back(std::move(*one));
    return items;
}

template <class F>
void call_once(F* body, std::vector<std::string> keys, const json& args, FuzzApp& app) {
    int answers = 0;
    bool ok = false;
    std::string text;
    ipc::Call call;
    call.name = "fuzz_command";
    call.args = args;
    call.app = &app;
    call.responder = ipc::Responder([&](bool good, std::string t) {
        ++answers;
        ok = good;
        text = std::move(t);
    });
    ipc::detail::run_guarded(body, call, keys);
    if (answers != 1) std::abort();
    json answer;
    try {
        answer = parse_strict(text);
    } catch (const Error&) {
        std::abort();
    }
    if (!ok) {
        if (!answer.is_string()) std::abort();
        const auto& e = answer.get_ref<const std::string&>();
        if (!e.starts_with("invalid args `") && e != "Failed to get artists: disk I/O error") std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json args;
    try {
        args = parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const Error&) {
        return 0;
    }
    static FuzzApp app;
    call_once(&texts, {"s", "o", "l", "ol", "p"}, args, app);
    call_once(&numbers, {"b", "ob", "d", "od", "f", "u8", "u16", "i32", "u32", "u64", "i64"}, args, app);
    call_once(&records, {"items", "one", "m", "any"}, args, app);
    return 0;
}
