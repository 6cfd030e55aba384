/*
 * Inspects a DLL inside the current process. unloadAll releases the module's loads by name until
 * the loader drops it. readExportTable walks the PE headers of the already mapped image and copies
 * out its export directory, resolving every RVA against the module base instead of reading the
 * file.
 */
#include "loaded_module.h"

namespace sim {

// Makes at most 64 FreeLibrary calls and answers true as soon as the name no longer resolves;
// after the loop, it answers true only if the last release dropped the module.
bool unloadAll(const wchar_t *file)
{
    for (int i = 0; i < 64; ++i) {
        HMODULE module = GetModuleHandleW(file);
        if (!module)
            return true;
        FreeLibrary(module);
    }
    return GetModuleHandleW(file) == nullptr;
}

ExportTable readExportTable(HMODULE module)
{
    ExportTable table;
    auto base = reinterpret_cast<const BYTE *>(module);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    // A null module or a wrong header signature returns the table with present still false.
    if (!module || dos->e_magic != IMAGE_DOS_SIGNATURE)
        return table;
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE)
        return table;
    const IMAGE_DATA_DIRECTORY &directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (directory.VirtualAddress == 0)
        return table;
    auto exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + directory.VirtualAddress);

    table.present = true;
    table.moduleName = reinterpret_cast<const char *>(base + exports->Name);
    table.ordinalBase = exports->Base;
    table.functionCount = exports->NumberOfFunctions;
    auto names = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    auto ordinals = reinterpret_cast<const WORD *>(base + exports->AddressOfNameOrdinals);
    // names and ordinals are parallel arrays. The ordinals are zero-based indices into the
    // function table, so the base is added: with a base of 1, index 0 becomes ordinal 1.
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        table.names.push_back(
            {reinterpret_cast<const char *>(base + names[i]), ordinals[i] + exports->Base});
    auto functions = reinterpret_cast<const DWORD *>(base + exports->AddressOfFunctions);
    for (DWORD i = 0; i < exports->NumberOfFunctions; ++i) {
        DWORD rva = functions[i];
        if (rva == 0)
            table.emptyOrdinals.push_back(i + exports->Base);
        else if (rva >= directory.VirtualAddress && rva < directory.VirtualAddress + directory.Size)
            table.forwardedOrdinals.push_back(i + exports->Base);
    }
    return table;
}

} // namespace sim
