// FB::JSAPIAuto: a script object whose members are registered by name. Methods are call
// functors over the page's argument list; make_method builds them from member functions
// and checks the page's arguments against the signature before the member runs.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "FB/JSAPI.h"

namespace FB {

using CallMethodFunctor = std::function<variant(const VariantList&)>;
using GetPropFunctor = std::function<variant()>;
using SetPropFunctor = std::function<void(const variant&)>;
// The two sides of one property. JSAPIAuto calls them without testing for an empty functor, so a
// read-only property still needs a setter that does nothing.
struct PropertyFunctors {
  GetPropFunctor get;
  SetPropFunctor set;
};

namespace detail {

// Converts the page's argument at a 1-based position to the parameter's type, stripped of const
// and reference. With two arguments given, position 2 reads in[1] and position 3 is missing: an
// optional parameter then becomes nullopt, any other raises invalid_arguments.
template <class T>
std::decay_t<T> convertArgument(const VariantList& in, size_t position) {
  using Plain = std::decay_t<T>;
  // An empty or null argument counts as left out, so the page can skip an optional one in the
  // middle of the list.
  if constexpr (is_optional<Plain>::value) {
    if (position > in.size() || in[position - 1].empty() || in[position - 1].is_null()) return std::nullopt;
    return convertArgument<typename Plain::value_type>(in, position);
  } else {
    if (position > in.size())
      throw invalid_arguments("Error: Argument " + std::to_string(position) + "is not optional.");
    // A failed conversion is rethrown as a script_error type, which carries the argument's
    // position to the page.
    try {
      return in[position - 1].convert_cast<Plain>();
    } catch (const bad_variant_cast& e) {
      throw invalid_arguments("Invalid argument conversion from " + e.from + " to " + e.to + " at index " +
                              std::to_string(position));
    }
  }
}

// Gives void members a result too, an empty variant, so that callers need no second path. R must
// be named, as it cannot be deduced from f.
template <class R, class F>
variant callAndWrap(F&& f) {
  if constexpr (std::is_void_v<R>) {
    f();
    return variant();
  } else {
    return variant(f());
  }
}

// Turns a callable with parameters A into a functor over the page's list. For parameters int and
// std::optional<std::string>, the list (5) calls it with 5 and nullopt, while a list of three
// throws before anything is converted.
template <class R, class... A, class Call>
CallMethodFunctor methodFunctor(Call call) {
  return [call](const VariantList& in) -> variant {
    constexpr size_t count = sizeof...(A);
    if constexpr (count == 0) {
      return callAndWrap<R>([&] { return call(); });
    } else {
      // Only a surplus is refused here; convertArgument judges a missing argument, since it knows
      // whether the parameter is optional.
      if (in.size() > count)
        throw invalid_arguments("Too many arguments, expected " + std::to_string(count) + ".");
      return [&]<size_t... I>(std::index_sequence<I...>) {
        // Braced initialisation converts the arguments in order, so the first faulty one is reported.
        std::tuple<std::decay_t<A>...> args{convertArgument<A>(in, I + 1)...};
        // The tuple belongs to this one call, so its values are moved into the member. They arrive
        // as rvalues, which a non-const lvalue reference parameter cannot bind.
        return callAndWrap<R>([&] { return call(std::get<I>(std::move(args))...); });
      }(std::index_sequence_for<A...>{});
    }
  };
}

}  // namespace detail

// The functor keeps a bare pointer, so the object must outlive it.
template <class C, class R, class... A>
CallMethodFunctor make_method(C* object, R (C::*member)(A...)) {
  return detail::methodFunctor<R, A...>([object, member](auto&&... a) -> R {
    return (object->*member)(std::forward<decltype(a)>(a)...);
  });
}

template <class C, class R, class... A>
CallMethodFunctor make_method(C* object, R (C::*member)(A...) const) {
  return detail::methodFunctor<R, A...>([object, member](auto&&... a) -> R {
    return (object->*member)(std::forward<decltype(a)>(a)...);
  });
}

// A read-only property: writing it calls an empty setter, which drops the value.
template <class C, class R>
PropertyFunctors make_property(C* object, R (C::*getter)() const) {
  return {[object, getter] { return variant((object->*getter)()); }, [](const variant&) {}};
}
template <class C, class R>
PropertyFunctors make_property(C* object, R (C::*getter)()) {
  return {[object, getter] { return variant((object->*getter)()); }, [](const variant&) {}};
}

// G is left open so that const and non-const getters both fit; the read side comes from the
// read-only overload, whose empty setter is discarded.
template <class C, class G, class V>
PropertyFunctors make_property(C* object, G getter, void (C::*setter)(V)) {
  auto get = make_property(object, getter).get;
  return {get, [object, setter](const variant& value) {
            try {
              (object->*setter)(value.convert_cast<std::decay_t<V>>());
            } catch (const bad_variant_cast& e) {
              throw invalid_arguments("Invalid argument conversion from " + e.from + " to " + e.to +
                                      " at index 1");
            }
          }};
}

// Derived classes fill the tables through the protected register methods, and the JSAPI overrides
// serve the page from them.
class JSAPIAuto : public JSAPI {
 public:
  explicit JSAPIAuto(std::string description = "<JSAPI-Auto Javascript Object>");

  std::vector<std::string> getMemberNames() const override;
  bool HasMethod(const std::string& name) const override;
  bool HasProperty(const std::string& name) const override;
  variant GetProperty(const std::string& name) override;
  void SetProperty(const std::string& name, const variant& value) override;
  variant Invoke(const std::string& name, const VariantList& args) override;

  // Built-in members every script object answers.
  virtual std::string ToString() const { return description_; }
  variant getAttribute(const std::string& name);
  void setAttribute(const std::string& name, const variant& value);

 protected:
  void registerMethod(const std::string& name, CallMethodFunctor method);
  void registerProperty(const std::string& name, PropertyFunctors property);
  // A value the plug-in publishes; read-only ones cannot be changed by setAttribute.
  void registerAttribute(const std::string& name, const variant& value, bool readOnly = false);

 private:
  struct Attribute {
    variant value;
    bool readOnly = false;
  };
  std::string description_;
  // Method and property names as first registered, each once; the maps alone would give them
  // sorted.
  std::vector<std::string> order_;
  std::map<std::string, CallMethodFunctor> methods_;
  std::map<std::string, PropertyFunctors> properties_;
  std::map<std::string, Attribute> attributes_;
};

}  // namespace FB
