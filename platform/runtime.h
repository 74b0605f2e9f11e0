#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "base/error.h"

namespace tarsek::platform::runtime {

// The method table of the process: classes by name, each with its methods by selector
// ("sendEvent:", "postNotificationName:object:userInfo:"). A platform class whose methods may
// be replaced calls them through this table, so the implementation installed last runs,
// whoever calls. An implementation is a std::function taking the receiver first:
// `Imp<void(UIWindow&, UIEvent&)>` for `-[UIWindow sendEvent:]`. Implementations live as long
// as the process (a replacement may hand out its previous one to be called at any later
// time), so the table only grows.

template <class Signature>
using Imp = std::function<Signature>;

// The errors of `MSHookMessageEx`.
inline constexpr char kRuntimeErrorDomain[] = "TarsekRuntime";
inline constexpr long kErrorUnknownClass = 1;
inline constexpr long kErrorUnknownSelector = 2;
inline constexpr long kErrorSignatureMismatch = 3;
inline constexpr long kErrorNoImplementation = 4;

class Class;

namespace detail {

// One method of one class, whatever its signature. The typed slot below derives from it.
class MethodBase {
 public:
  MethodBase(Class& owner, std::string selector, std::type_index signature)
      : owner_(owner), selector_(std::move(selector)), signature_(signature) {}
  virtual ~MethodBase() = default;
  MethodBase(const MethodBase&) = delete;
  MethodBase& operator=(const MethodBase&) = delete;

  Class& owner() const { return owner_; }
  const std::string& selector() const { return selector_; }
  std::type_index signature() const { return signature_; }

 private:
  Class& owner_;
  std::string selector_;
  std::type_index signature_;
};

}  // namespace detail

// One hookable method: the slot through which its calls go. Made by `Class::addMethod`, lives
// as long as the process. Calling is one atomic load and the call; installing takes a lock.
template <class Signature>
class Method;

template <class R, class... Args>
class Method<R(Args...)> final : public detail::MethodBase {
 public:
  using Implementation = Imp<R(Args...)>;

  Method(Class& owner, std::string selector, Implementation original)
      : detail::MethodBase(owner, std::move(selector), typeid(R(Args...))) {
    current_.store(keep(std::move(original)), std::memory_order_release);
  }

  // Calls the implementation installed last. Any thread; the implementation decides what it
  // allows.
  R operator()(Args... args) const {
    return (*current_.load(std::memory_order_acquire))(std::forward<Args>(args)...);
  }

  // The implementation that runs now.
  Implementation implementation() const { return *current_.load(std::memory_order_acquire); }

  // Makes `replacement` the implementation; when `previous` is not null it receives the one
  // replaced, before the replacement can run anywhere (a replacement that calls `previous`
  // on another thread at once finds it set). Any thread.
  void exchange(Implementation replacement, Implementation* previous) {
    std::lock_guard lock(mutex_);
    const Implementation* old = current_.load(std::memory_order_acquire);
    if (previous != nullptr) {
      *previous = *old;
    }
    current_.store(keep(std::move(replacement)), std::memory_order_release);
  }

 private:
  // Implementations stay where they are once stored: a call that loaded one may still be
  // running it while another thread installs the next.
  const Implementation* keep(Implementation implementation) {
    implementations_.push_back(std::move(implementation));
    return &implementations_.back();
  }

  std::mutex mutex_;
  std::deque<Implementation> implementations_;
  std::atomic<const Implementation*> current_{nullptr};
};

// A class of the method table. Made by `registerClass`, lives as long as the process.
class Class {
 public:
  explicit Class(std::string name) : name_(std::move(name)) {}
  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;

  const std::string& name() const { return name_; }

  // Adds the method `selector` with its original implementation and returns its slot; each
  // class adds its methods once, at start-up. Adding it again returns the slot there for the
  // same signature and throws std::logic_error for another (a programming error). Any thread.
  template <class Signature>
  Method<Signature>& addMethod(const std::string& selector, Imp<Signature> original) {
    std::lock_guard lock(mutex_);
    auto found = methods_.find(selector);
    if (found != methods_.end()) {
      if (found->second->signature() != std::type_index(typeid(Signature))) {
        throwSignatureClash(selector);
      }
      return static_cast<Method<Signature>&>(*found->second);
    }
    auto method = std::make_unique<Method<Signature>>(*this, selector, std::move(original));
    auto& slot = *method;
    methods_.emplace(selector, std::move(method));
    return slot;
  }

  // The method named `selector`, or null when the class has none. Any thread.
  detail::MethodBase* findMethod(std::string_view selector) const;

 private:
  [[noreturn]] void throwSignatureClash(const std::string& selector) const;

  std::string name_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<detail::MethodBase>, std::less<>> methods_;
};

// The class named `name`, made on first use. Any thread.
Class& registerClass(const std::string& name);
// The class named `name`, or null when no class of that name was registered. Any thread.
Class* objc_getClass(std::string_view name);

// Replaces `selector`'s implementation in `cls` with `replacement`. A non-null `previous`
// receives the implementation that ran until now, for the replacement to call, set before
// the replacement is installed so that no thread finds it empty. The signature comes from
// `previous`, or is given explicitly (`MSHookMessageEx<void, UIWindow&, UIEvent&>(...)`) and
// must be the method's. Hooking again chains: the second `previous` is the first replacement.
//
// Fails, changing nothing, when `cls` is null, it has no `selector`, the signatures differ or
// `replacement` is empty; the error (`kRuntimeErrorDomain`) names class and selector. Any thread.
template <class R, class... Args>
bool MSHookMessageEx(Class* cls, std::string_view selector,
                     std::type_identity_t<Imp<R(Args...)>> replacement, Imp<R(Args...)>* previous,
                     Error* error = nullptr) {
  if (cls == nullptr) {
    setError(error, Error(kRuntimeErrorDomain, kErrorUnknownClass,
                          "No such class to hook " + std::string(selector) + " in"));
    return false;
  }
  detail::MethodBase* method = cls->findMethod(selector);
  if (method == nullptr) {
    setError(error, Error(kRuntimeErrorDomain, kErrorUnknownSelector,
                          "Class " + cls->name() + " has no method " + std::string(selector)));
    return false;
  }
  // Signatures are compared by their type's identity, which holds across the libraries of
  // the process (a hook in a library loaded into the host, a method of the toolkit).
  if (method->signature() != std::type_index(typeid(R(Args...)))) {
    setError(error, Error(kRuntimeErrorDomain, kErrorSignatureMismatch,
                          "The replacement of -[" + cls->name() + " " + std::string(selector) +
                              "] does not have the method's signature"));
    return false;
  }
  if (!replacement) {
    setError(error,
             Error(kRuntimeErrorDomain, kErrorNoImplementation,
                   "Empty replacement for -[" + cls->name() + " " + std::string(selector) + "]"));
    return false;
  }
  static_cast<Method<R(Args...)>*>(method)->exchange(std::move(replacement), previous);
  return true;
}

}  // namespace tarsek::platform::runtime
