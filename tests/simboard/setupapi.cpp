// The simulated board's side of the device search: a stand-in for the four
// SetupAPI functions the board search calls.
//
// KIVO_SIM_DEVICES names a text file, one interface path per line in
// enumeration order, re-read at every search. Marker lines stand for faults:
//   !no-set        the whole search finds no interface set
//   !enum-error    enumeration fails here with an error other than the end
//   !no-size       the first detail call reports no size
//   !tiny-size     the first detail call reports a size too small for a record
//   !detail-fails  the second detail call fails
// KIVO_SIM_LOG names a file that gets one line per search ("search") and per
// release ("release"). Arguments the search must never pass end the process
// loudly with an "error" line.
#define _SETUPAPI_
#include <windows.h>
// setupapi.h needs windows.h first.
#include <setupapi.h>

#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// The class GUID that every search and enumeration must pass; any other GUID ends the process
// through require.
const GUID HID_CLASS = {
    0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// One search's snapshot of the device file; the HDEVINFO handed out is this object's address.
struct InterfaceSet {
    std::vector<std::wstring> entries;
};

// g_sets records every set not yet destroyed, so liveSet can reject destroyed or unknown handles.
// The mutex guards the registry across concurrent calls.
std::mutex g_lock;
std::set<InterfaceSet *> g_sets;

std::wstring environment(const wchar_t *name)
{
    wchar_t buffer[1024];
    DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    // A value of 1024 characters or more gets a return equal to the size needed, which is at least
    // 1024, so it is treated as unset, just like a missing variable.
    return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

void appendLog(const std::string &line)
{
    std::wstring path = environment(L"KIVO_SIM_LOG");
    if (path.empty())
        return;
    // The file is reopened for each line in append mode and created if absent, so every line is on
    // disk before the call returns.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    std::string text = line + "\n";
    DWORD written;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

[[noreturn]] void fail(const char *what)
{
    appendLog(std::string("error ") + what);
    std::fprintf(stderr, "simulated setupapi: %s\n", what);
    std::fflush(stderr);
    // Exit code 86 marks a misuse; the endless loop satisfies [[noreturn]], since TerminateProcess
    // is not declared noreturn.
    TerminateProcess(GetCurrentProcess(), 86);
    for (;;) {
    }
}

void require(bool condition, const char *what)
{
    if (!condition)
        fail(what);
}

// A missing variable or file gives an empty list, so the search finds no interfaces at all.
std::vector<std::wstring> readDevices()
{
    std::vector<std::wstring> lines;
    std::wstring path = environment(L"KIVO_SIM_DEVICES");
    if (path.empty())
        return lines;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lines;
    std::string text;
    char chunk[4096];
    DWORD got;
    // Reads in 4 KB pieces until ReadFile fails or reports 0 bytes at the end of the file.
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0)
        text.append(chunk, got);
    CloseHandle(file);

    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // Accepts both \n and \r\n line ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank lines are skipped; every other line becomes one entry in file order, marker lines
        // included.
        if (!line.empty()) {
            int n = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                        nullptr, 0);
            std::wstring wide(n, L'\0');
            MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &wide[0],
                                n);
            lines.push_back(wide);
        }
        start = end + 1;
    }
    return lines;
}

InterfaceSet *liveSet(HDEVINFO handle)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto *set = static_cast<InterfaceSet *>(handle);
    return g_sets.count(set) ? set : nullptr;
}

// The entry an interface record was filled from.
const std::wstring &entryOf(InterfaceSet *set, PSP_DEVICE_INTERFACE_DATA data)
{
    require(data != nullptr, "detail: no interface record");
    require(data->cbSize == sizeof(SP_DEVICE_INTERFACE_DATA), "detail: interface record cbSize");
    // Reserved holds the enumeration index plus one, so 0 means the record was never filled by
    // enumeration: enumerating index 2 stores 3, which maps back to entries[2].
    ULONG_PTR index = data->Reserved;
    require(index >= 1 && index <= set->entries.size(), "detail: interface record not enumerated");
    return set->entries[index - 1];
}

} // namespace

extern "C" {

// The first of the four simulated SetupAPI calls: each call logs "search" and reads the device
// file afresh, so a test can change the list between searches.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR enumerator, HWND parent,
                                     DWORD flags)
{
    appendLog("search");
    require(classGuid != nullptr && *classGuid == HID_CLASS, "class devs: not the HID class");
    require(enumerator == nullptr, "class devs: an enumerator");
    require(parent == nullptr, "class devs: a parent window");
    // DIGCF_PRESENT is 0x02 and DIGCF_DEVICEINTERFACE is 0x10, so only their combination, 0x12, is
    // accepted.
    require(flags == (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE), "class devs: flags other than 0x12");

    auto *set = new InterfaceSet{readDevices()};
    for (const auto &entry : set->entries) {
        // A !no-set line anywhere fails the whole search; the set is deleted before it is ever
        // registered.
        if (entry == L"!no-set") {
            delete set;
            SetLastError(ERROR_INVALID_DATA);
            return INVALID_HANDLE_VALUE;
        }
    }
    std::lock_guard<std::mutex> lock(g_lock);
    g_sets.insert(set);
    return set;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo,
                                        const GUID *classGuid, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA data)
{
    InterfaceSet *set = liveSet(handle);
    require(set != nullptr, "enum: not a live interface set");
    require(deviceInfo == nullptr, "enum: a device filter");
    require(classGuid != nullptr && *classGuid == HID_CLASS, "enum: not the HID class");
    require(data != nullptr, "enum: no interface record");
    require(data->cbSize == sizeof(SP_DEVICE_INTERFACE_DATA), "enum: interface record cbSize");
    // Running past the end is the normal finish, reported with ERROR_NO_MORE_ITEMS. Marker lines
    // count as entries, so a !no-size line is enumerated like a path and fails only in the detail
    // call.
    if (index >= set->entries.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    // Fails only at this index; entries before it were already enumerated successfully.
    if (set->entries[index] == L"!enum-error") {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    data->InterfaceClassGuid = HID_CLASS;
    data->Flags = SPINT_ACTIVE;
    // Stores index + 1 so that entryOf can tell an enumerated record from a blank one.
    data->Reserved = index + 1;
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                             PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo)
{
    InterfaceSet *set = liveSet(handle);
    require(set != nullptr, "detail: not a live interface set");
    require(deviceInfo == nullptr, "detail: a device record");
    const std::wstring &entry = entryOf(set, data);
    // The fixed part before DevicePath plus the path and its terminator in UTF-16: a 10-character
    // path needs that offset plus 22 bytes.
    const DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                           (entry.size() + 1) * sizeof(WCHAR));

    // The size query: no buffer and size 0. The real call answers it with FALSE and
    // ERROR_INSUFFICIENT_BUFFER, as this one does.
    if (detail == nullptr) {
        require(size == 0, "detail: size without a buffer");
        require(requiredSize != nullptr, "detail: no place for the required size");
        // !no-size fails the query with a different error. !tiny-size reports 2 bytes, less than
        // any record, instead of needed.
        if (entry == L"!no-size") {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *requiredSize = entry == L"!tiny-size" ? 2 : needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }

    // cbSize must be the fixed record size, not the size of the whole buffer.
    require(detail->cbSize == sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), "detail: record cbSize");
    if (entry == L"!detail-fails") {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // The buffer must hold needed bytes, since wmemcpy copies the path together with its
    // terminator.
    require(size >= needed, "detail: buffer smaller than the required size");
    std::wmemcpy(detail->DevicePath, entry.c_str(), entry.size() + 1);
    // On the filling call the required-size pointer is optional.
    if (requiredSize)
        *requiredSize = needed;
    return TRUE;
}

// Releasing an unknown or already released handle ends the process, so a double release is caught.
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle)
{
    InterfaceSet *set = liveSet(handle);
    require(set != nullptr, "destroy: not a live interface set");
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // Removed under the lock; the delete happens after the lock is released, once no other
        // call can find the set.
        g_sets.erase(set);
    }
    delete set;
    // Logged after the release so that a test can match every "search" line with one "release".
    appendLog("release");
    return TRUE;
}

} // extern "C"

// The library needs no per-process or per-thread setup, so every notification simply succeeds.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
