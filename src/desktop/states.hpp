#pragma once
// Managed states by type: each type registered once before the application runs,
// never removed.
#include <cassert>
#include <map>
#include <memory>
#include <stdexcept>
#include <typeindex>

namespace qb::desktop {

class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) throw std::logic_error("state managed twice");
  }
  template <class T>
  T* try_get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // An owning handle, for threads that may outlive the application (none when not managed).
  template <class T>
  std::shared_ptr<T> try_share() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  T& get() const {
    T* p = try_get<T>();
    if (!p) throw std::logic_error("state not managed");
    return *p;
  }
  std::size_t size() const { return states_.size(); }

 private:
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace qb::desktop
