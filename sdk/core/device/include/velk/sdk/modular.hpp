#pragma once

// The module registry of a device: modules owned in one list per interface type, in the order they
// were added. A module's id is its position in the list of the interface it was added under.

#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace velk::sdk::impl {

template <typename Base>
class Modular {
public:
    template <typename Iface>
    struct ModuleItem {
        std::size_t index;  // the module's id
        Iface* module;
    };

    Modular() = default;
    virtual ~Modular() = default;
    Modular(const Modular&) = delete;
    Modular& operator=(const Modular&) = delete;

    // Builds Impl(args...) and appends it to the list of Iface. A throwing constructor leaves the
    // registry unchanged.
    template <typename Impl, typename Iface, typename... Args>
    requires std::derived_from<Impl, Iface> && std::derived_from<Iface, Base> && std::constructible_from<Impl, Args...>
        ModuleItem<Iface> NewModule(Args&&... args) {
        auto module = std::make_unique<Impl>(std::forward<Args>(args)...);
        Iface* iface = module.get();
        std::unique_ptr<Base> owned(static_cast<Base*>(iface));
        module.release();
        std::vector<std::unique_ptr<Base>>& list = modules_[std::type_index(typeid(Iface))];
        list.push_back(std::move(owned));
        return {list.size() - 1, iface};
    }

    // The modules added under T, in insertion order (the registry keeps them).
    template <typename T>
    requires std::derived_from<T, Base> std::vector<T*> ModulesOfType()
    const {
        std::vector<T*> result;
        const auto it = modules_.find(std::type_index(typeid(T)));
        if (it == modules_.end()) return result;
        result.reserve(it->second.size());
        for (const std::unique_ptr<Base>& module : it->second)
            result.push_back(static_cast<T*>(module.get()));
        return result;
    }

    // The first module added under T; null when there is none.
    template <typename T>
    requires std::derived_from<T, Base> T* FirstModule() const {
        const auto it = modules_.find(std::type_index(typeid(T)));
        if (it == modules_.end() || it->second.empty() || !it->second.front()) return nullptr;
        return static_cast<T*>(it->second.front().get());
    }

protected:
    // Destroys every module (boards call it before the members their modules reference go).
    void ClearModules() noexcept { modules_.clear(); }

private:
    std::map<std::type_index, std::vector<std::unique_ptr<Base>>> modules_;
};

}  // namespace velk::sdk::impl
