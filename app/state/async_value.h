#pragma once
// The value of a controller: loading, data or error. Loading and error may still carry
// the data published before, which the screens keep showing.

#include <exception>
#include <optional>
#include <utility>

namespace kavro {

template <typename T>
class AsyncValue {
 public:
  static AsyncValue loading(std::optional<T> previous = std::nullopt) {
    return AsyncValue(Kind::Loading, std::move(previous), nullptr);
  }
  static AsyncValue data(T value) { return AsyncValue(Kind::Data, std::move(value), nullptr); }
  static AsyncValue error(std::exception_ptr error, std::optional<T> previous = std::nullopt) {
    return AsyncValue(Kind::Error, std::move(previous), std::move(error));
  }

  bool isLoading() const { return _kind == Kind::Loading; }
  bool hasError() const { return _kind == Kind::Error; }
  bool hasValue() const { return _value.has_value(); }
  const std::optional<T>& value() const { return _value; }
  std::exception_ptr error() const { return _error; }

 private:
  enum class Kind { Loading, Data, Error };
  AsyncValue(Kind kind, std::optional<T> value, std::exception_ptr error)
      : _kind(kind), _value(std::move(value)), _error(std::move(error)) {}
  Kind _kind;
  std::optional<T> _value;
  std::exception_ptr _error;
};

}  // namespace kavro
