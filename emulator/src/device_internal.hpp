#pragma once

// What the parts of DeviceCore share: the model-callback marker and ioctl argument resolution.

#include "core.hpp"

namespace velk::emu::detail {

// How deep this thread is in model callbacks.
extern constinit thread_local int g_model_depth;

// Marks the model callbacks made by this thread (device methods called from them defer what they
// cannot do in place).
struct InModel {
    InModel() { ++g_model_depth; }
    ~InModel() { --g_model_depth; }
    InModel(const InModel&) = delete;
    InModel& operator=(const InModel&) = delete;
};

template <class T>
T* DeviceCore::Resolve(UMockdevIoctlData* arg) {
    if (!copy_mode_) return *reinterpret_cast<T**>(arg->data);
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), &error);
    if (error) g_error_free(error);
    if (!d) return nullptr;
    T* p = reinterpret_cast<T*>(d->data);
    g_object_unref(d);  // the argument keeps it until the ioctl completes
    return p;
}

}  // namespace velk::emu::detail
