#pragma once

// The four dialects of chip configuration files: a file syntax plus the complete list of keys.

#include "impl/bullet_loader.hpp"
#include "impl/gravel_loader.hpp"

namespace velk::configuration::impl {

// "tpx1_yaml": Timepix YAML files; "THL" is computed from "THLCoarse" and "THLFine".
class Tpx1Loader : public BulletLoader {
public:
    std::string ConfigurationType() const override;
    KeyScheme ChipKeyScheme() const override;
    KeyScheme DeviceKeyScheme() const override;
    bool ComputeVirtualValues() override;
};

// "tpx2_xml"
class Tpx2Loader : public GravelLoader {
public:
    std::string ConfigurationType() const override;
    KeyScheme ChipKeyScheme() const override;
    KeyScheme DeviceKeyScheme() const override;
};

// "tpx2_yaml"
class Tpx2LoaderYaml : public BulletLoader {
public:
    std::string ConfigurationType() const override;
    KeyScheme ChipKeyScheme() const override;
    KeyScheme DeviceKeyScheme() const override;
};

// "tpx3_xml"
class Tpx3Loader : public GravelLoader {
public:
    std::string ConfigurationType() const override;
    KeyScheme ChipKeyScheme() const override;
    KeyScheme DeviceKeyScheme() const override;
};

}  // namespace velk::configuration::impl
