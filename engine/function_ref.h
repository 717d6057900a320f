#pragma once
#include <type_traits>
#include <utility>

// A reference to a callable that outlives the call it is passed to: nothing is
// copied or allocated (a request is made once per block). An empty one does
// nothing and returns R{}.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    FunctionRef() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(const F& f)  // NOLINT: implicit, as a function parameter
        : m_object(&f), m_call([](const void* object, Args... args) -> R {
              return (*static_cast<const F*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const {
        if (m_call == nullptr) return R();
        return m_call(m_object, std::forward<Args>(args)...);
    }

private:
    const void* m_object = nullptr;
    R (*m_call)(const void*, Args...) = nullptr;
};
