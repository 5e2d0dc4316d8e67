// The scalar types, result codes and handle type that the Windows-shaped platform layer
// shares. Only what our own code uses is here.
#pragma once

#include <cstdint>

namespace quenby::platform {

using HRESULT = std::int32_t;
using DWORD = std::uint32_t;
using UINT32 = std::uint32_t;
using BYTE = std::uint8_t;
using REFERENCE_TIME = std::int64_t;  // 100-nanosecond units
using WCHAR = char16_t;               // one UTF-16 unit

// A kernel object: an event made by create_event.
struct KernelObject;
using HANDLE = KernelObject*;

constexpr HRESULT hresult(std::uint32_t value) { return static_cast<HRESULT>(value); }
constexpr bool succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool failed(HRESULT hr) { return hr < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hresult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = hresult(0x80004002u);
constexpr HRESULT E_POINTER = hresult(0x80004003u);
constexpr HRESULT E_FAIL = hresult(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = hresult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = hresult(0x80070057u);
constexpr HRESULT E_NOTFOUND = hresult(0x80070490u);  // element not found
constexpr HRESULT CO_E_NOTINITIALIZED = hresult(0x800401F0u);
constexpr HRESULT REGDB_E_CLASSNOTREG = hresult(0x80040154u);

// System error numbers (get_last_error).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_INVALID_TASK_NAME = 1550;

constexpr DWORD INFINITE = 0xFFFFFFFFu;

}  // namespace quenby::platform
