#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Kavro {
namespace Config {

// How a socket binds its local end.
class Binding {
public:
    enum Type : int32_t {
        None = 0,       // no binding
        Interface = 1,  // bind to the network interface named by value
        Address = 2,    // any other type: bind to the local IP address written in value
    };

    Binding(Type type = None, std::string value = std::string())
        : type(type), value(std::move(value)) {}

    Type type;
    std::string value;
};

}  // namespace Config
}  // namespace Kavro
