// What a host sees of a DLL: loading it fresh, and its export directory as
// the loader mapped it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace sim {

// Unloads every load of the DLL named `file`; false when the loader keeps it.
bool unloadAll(const wchar_t *file);

struct ExportedName {
    std::string name;
    DWORD ordinal; // with the ordinal base added
};

struct ExportTable {
    bool present = false;
    std::string moduleName;
    DWORD ordinalBase = 0;
    DWORD functionCount = 0;
    std::vector<ExportedName> names;      // in the name table's order
    std::vector<DWORD> emptyOrdinals;     // slots with no address
    std::vector<DWORD> forwardedOrdinals; // addresses inside the directory: forwarders
};

ExportTable readExportTable(HMODULE module);

} // namespace sim
