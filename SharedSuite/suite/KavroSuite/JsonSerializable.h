#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Kavro {

// Something that can describe itself as a property tree.
class JsonSerializable {
public:
    virtual ~JsonSerializable() = default;
    virtual boost::property_tree::ptree toJsonTree() const { return boost::property_tree::ptree(); }
};

// Compact JSON of a property tree, with the quotes removed from true, false and unsigned
// decimal numbers (the tree writer quotes every value). Negative numbers and exponents
// stay quoted.
std::string propertyTreeToJson(const boost::property_tree::ptree& tree);

}  // namespace Kavro
