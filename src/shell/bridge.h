// The bridge: the table of operations the page may call by "Service.Operation" name.
//
// bind() deduces an operation's parameters (int64_t, std::string, records) and result
// (Result<T>, Result<>, a plain value or void) from its member pointer. Trailing parameters
// of type std::optional<int64_t> or std::optional<std::string> may be left out by the page
// (they arrive empty), so an operation can gain an argument without breaking its callers.
// call() then:
//   1. checks the number of arguments ("error parsing arguments: ..." names the operation,
//      the count received and the count expected);
//   2. reads each argument with the record layer's rules into a zero value (integers only
//      from JSON integers that fit in 64 bits, texts only from strings, records with
//      case-insensitive keys, null gives the zero value);
//   3. runs the operation and hands back its error (text and kind), its result as JSON text
//      written straight from the records (empty lists as null), or no value.
// call() runs on the caller's thread; callAsync() queues the call for a small pool of
// threads kept for the bridge's life, so calls overlap (as many at once as there are
// threads) and the bridge imposes no order. The table is filled before the shell runs and
// only read afterwards, so concurrent calls need no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/json_text.h"

namespace dosarin {

// The answer to one call: an error (its text and kind), or success with a result as JSON
// text (absent for operations that have none).
struct CallOutcome {
    bool ok = false;
    std::optional<std::string> result;
    std::string error;
    ErrorKind kind = ErrorKind::Other;

    static CallOutcome success(std::optional<std::string> jsonText = std::nullopt) {
        return {true, std::move(jsonText), {}};
    }
    static CallOutcome failure(std::string text, ErrorKind kind = ErrorKind::Other) {
        return {false, std::nullopt, std::move(text), kind};
    }
    static CallOutcome failure(Error error) {
        return failure(std::move(error.message), error.kind);
    }
};

// The answer both shells give a call, as the page reads it: {"result": ...} (no key for no
// value), or {"error": "<text>", "kind": "<kind>"} with the kind's name from errorKindName()
// ("locked_out") and no "kind" for an error of no particular kind. The result's text is
// taken as the bridge wrote it.
std::string callAnswerText(CallOutcome&& outcome);

class CallPool;

namespace bridge_detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {
    using Value = T;
};

template <class P>
constexpr bool isOptionalParameter() {
    using T = std::remove_cvref_t<P>;
    return std::is_same_v<T, std::optional<int64_t>> ||
           std::is_same_v<T, std::optional<std::string>>;
}

template <class P>
constexpr bool isSupportedParameter() {
    using T = std::remove_cvref_t<P>;
    return std::is_same_v<T, int64_t> || std::is_same_v<T, std::string> || JsonRecord<T> ||
           isOptionalParameter<P>();
}

// How many of the parameters may be left out: the trailing run of optional ones.
template <class... P>
constexpr size_t trailingOptionals() {
    constexpr bool optional[] = {isOptionalParameter<P>()..., false};
    size_t n = 0;
    for (size_t i = sizeof...(P); i > 0 && optional[i - 1]; --i) ++n;
    return n;
}

// How many arguments an operation takes: all of its parameters at most, and at least those
// before the trailing optional ones.
template <class Op>
struct Arity;
template <class S, class R, class... P>
struct Arity<R (S::*)(P...)> {
    static constexpr size_t most = sizeof...(P);
    static constexpr size_t fewest = most - trailingOptionals<P...>();
};
template <class S, class R, class... P>
struct Arity<R (S::*)(P...) const> : Arity<R (S::*)(P...)> {};

std::string countError(std::string_view name, size_t received, size_t expected);
// The same for an operation that takes fewest to most arguments.
std::string countError(std::string_view name, size_t received, size_t fewest, size_t most);
std::string readError(const std::string& problem);

// Reads args[I] into a zero value of each parameter type; the first problem wins. A
// parameter past the end of args (an optional one left out) stays empty.
template <class... P, size_t... I>
Result<std::tuple<std::remove_cvref_t<P>...>> readArguments(const Json& args,
                                                            std::index_sequence<I...>) {
    std::tuple<std::remove_cvref_t<P>...> values{};
    std::optional<std::string> problem;
    [[maybe_unused]] auto readOne = [&](size_t index, auto& value) {
        if (problem || index >= args.size()) return;
        if (auto read = fromJson(args[index], value); !read) problem = read.error().message;
    };
    (readOne(I, std::get<I>(values)), ...);
    if (problem) return fail(readError(*problem));
    return values;
}

template <class R>
CallOutcome toOutcome(R&& value) {
    using T = std::remove_cvref_t<R>;
    if constexpr (IsResult<T>::value) {
        if (!value) return CallOutcome::failure(value.error());
        if constexpr (std::is_void_v<typename IsResult<T>::Value>) {
            return CallOutcome::success();
        } else {
            return CallOutcome::success(jsonText(*value));
        }
    } else {
        return CallOutcome::success(jsonText(value));
    }
}

}  // namespace bridge_detail

class Bridge {
  public:
    using Handler = std::function<CallOutcome(const Json& args)>;

    // Threads in the call pool: calls beyond this many at once wait for one to end.
    static constexpr size_t kCallThreads = 8;
    // An answer at least this long leaves memory that goes back to the system once the
    // pool is idle.
    static constexpr size_t kLargeAnswer = 512 * 1024;

    Bridge();
    // Lets the calls still queued run, and waits for them and for those running.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Binds `op` of `service` under `name` ("PatientService.GetPatients"); the service must
    // outlive the bridge's use. A name bound twice keeps its first binding.
    template <class S, class R, class... P>
    void bind(std::string name, R (S::*op)(P...), S& service) {
        bindImpl<R, P...>(std::move(name), [op, &service](auto&&... a) -> decltype(auto) {
            return (service.*op)(std::forward<decltype(a)>(a)...);
        });
    }
    template <class S, class R, class... P>
    void bind(std::string name, R (S::*op)(P...) const, const S& service) {
        bindImpl<R, P...>(std::move(name), [op, &service](auto&&... a) -> decltype(auto) {
            return (service.*op)(std::forward<decltype(a)>(a)...);
        });
    }

    // Binds a hand-written handler that receives the raw argument array.
    void bindRaw(std::string name, Handler handler);

    // Asked before every call of a bound operation: an error refuses the call (its arguments
    // are not read), nullopt lets it run. Set before the shell runs, like the table.
    using Gate = std::function<std::optional<Error>(std::string_view name)>;
    void setGate(Gate gate) { gate_ = std::move(gate); }

    // Runs one call on the calling thread. `args` is the JSON array of arguments (null is
    // taken as no arguments). A throwing operation is reported as an error, never thrown.
    CallOutcome call(std::string_view name, const Json& args) const;

    // Queues one call for the pool and hands the outcome to `done` on the pool thread that
    // ran it.
    void callAsync(std::string name, Json args, std::function<void(CallOutcome)> done) const;

    bool has(std::string_view name) const;
    // The bound names in the order they were bound.
    const std::vector<std::string>& names() const { return order_; }

  private:
    template <class R, class... P, class F>
    void bindImpl(std::string name, F invoke) {
        static_assert((bridge_detail::isSupportedParameter<P>() && ...),
                      "operations take int64_t, const std::string&, const Record& or, last, "
                      "optional ones");
        constexpr size_t expected = sizeof...(P);
        constexpr size_t fewest = expected - bridge_detail::trailingOptionals<P...>();
        Handler handler = [name, invoke](const Json& args) -> CallOutcome {
            if (args.size() < fewest || args.size() > expected)
                return CallOutcome::failure(
                    fewest == expected
                        ? bridge_detail::countError(name, args.size(), expected)
                        : bridge_detail::countError(name, args.size(), fewest, expected));
            auto values =
                bridge_detail::readArguments<P...>(args, std::make_index_sequence<expected>{});
            if (!values) return CallOutcome::failure(values.error());
            if constexpr (std::is_void_v<R>) {
                std::apply(invoke, std::move(*values));
                return CallOutcome::success();
            } else {
                return bridge_detail::toOutcome(std::apply(invoke, std::move(*values)));
            }
        };
        bindRaw(std::move(name), std::move(handler));
    }

    Gate gate_;
    std::unordered_map<std::string, Handler> table_;
    std::vector<std::string> order_;
    std::unique_ptr<CallPool> pool_;
};

}  // namespace dosarin
