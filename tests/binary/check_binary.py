#!/usr/bin/python3
"""Checks built libraries, ELF or PE, against the export table.

  check_binary.py --objdump OBJDUMP --table morvax_exports.json
                  [--wrapper LIBRARY --wrapper-soname NAME]
                  [--sdk LIBRARY]... [--exact-sdk LIBRARY]...
                  [--module FILE=DLL,...]... [--expect-fault REGEX]

--wrapper: the forwarding library.  Exactly the table's exports, each a
  function in code; exactly the SDK's operations imported, from the SDK
  library alone (libmorvax.so / morvax.dll), bound at load time; nothing run
  at load or unload; each export's machine code is its forwarding sequence
  (one `jmp *slot(%rip)` through its operation's import slot, after the
  control identifier's load for a parameter export) and the code section
  holds nothing else.  ELF also: the SONAME given, DT_RPATH $ORIGIN (the
  wrapper's own folder before LD_LIBRARY_PATH) and the shadow-stack (SHSTK)
  property note.  PE also: an entry point that only returns TRUE, no export
  by ordinal alone, no forwarder, no delay-load or TLS directory.
--sdk: an SDK library the wrapper binds to: named as the wrapper needs it
  and defining every operation the wrapper imports.
--exact-sdk: the same, and nothing else exported (the simulated camera).
--module (PE): a program or DLL that must import exactly the project DLLs
  listed after `=` (morvax_wrapper.dll, morvax.dll) and otherwise Windows'
  own DLLs only: no C++ runtime, libgcc or winpthread DLL to ship beside it.

Each fault is printed on a line of its own ("FAULT: ..."); exit status 0
when there is none, 1 when there are faults, 2 when a tool or a file could
not be read (its output would prove nothing).  With --expect-fault the check
is run on a deliberately broken build: exit 0 only if it reports a fault
matching REGEX.
"""

import argparse
import io
import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field


class CheckError(Exception):
    """A tool or a file could not be read: no verdict."""


# --- the export table --------------------------------------------------------


@dataclass
class Export:
    name: str
    sdk_op: str
    control_id: int | None  # set for a parameter export (SetMORVAXParam/GetMORVAXParam)


@dataclass
class Table:
    exports: list[Export]
    imports: list[str]  # the SDK operations the wrapper imports


def read_table(path):
    """The export table's description (morvax_exports.json)."""
    try:
        with open(path, encoding="utf-8") as f:
            description = json.load(f)
        exports = [
            Export(row["name"], row["sdk_op"], row["control"] if row["kind"] != "pass" else None)
            for row in description["exports"]
        ]
        imports = [op["name"] for op in description["sdk_operations"]]
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise CheckError(f"{path}: no export table description ({error})") from error
    if not exports or not imports:
        raise CheckError(f"{path}: the description lists no exports or no SDK operations")
    return Table(exports, imports)


def run_tool(command):
    try:
        done = subprocess.run(command, capture_output=True, text=True, check=False)
    except OSError as error:
        raise CheckError(f"cannot run {command[0]}: {error}") from error
    if done.returncode != 0:
        raise CheckError(f"`{' '.join(command)}` failed ({done.returncode}): {done.stderr.strip()}")
    if not done.stdout.strip():
        raise CheckError(f"`{' '.join(command)}` printed nothing")
    return done.stdout.replace("\r", "")


# --- faults ------------------------------------------------------------------


@dataclass
class Report:
    faults: list[str] = field(default_factory=list)

    def fault(self, text):
        self.faults.append(text)
        print(f"FAULT: {text}", flush=True)

    def compare(self, what, expected, actual):
        """Missing and unknown names, and duplicates."""
        missing = [name for name in expected if name not in actual]
        unknown = [name for name in actual if name not in expected]
        if missing or unknown:
            self.fault(f"{what}: missing [{', '.join(missing)}] unknown [{', '.join(unknown)}]")
        duplicates = sorted({name for name in actual if actual.count(name) > 1})
        if duplicates:
            self.fault(f"{what}: listed more than once: {', '.join(duplicates)}")


# --- the binary, read into one shape for ELF and PE ---------------------------


@dataclass
class Binary:
    path: str
    format: str  # "elf" or "pe"
    exports: dict[str, int] = field(default_factory=dict)  # name -> address
    export_names: list[str] = field(default_factory=list)  # as listed, duplicates kept
    imports: list[str] = field(default_factory=list)  # imported names
    slots: dict[int, str] = field(default_factory=dict)  # import slot address -> name
    code: list[tuple[int, int]] = field(default_factory=list)  # code sections: (start, end)
    read_bytes: object = None  # (address, size) -> bytes
    not_functions: list[str] = field(default_factory=list)  # exports that are no code
    # ELF
    needed: list[str] = field(default_factory=list)
    soname: str | None = None
    rpath: str | None = None
    runpath: str | None = None
    bind_now: bool = False
    textrel: bool = False
    load_code: list[str] = field(default_factory=list)  # DT_INIT and the like
    x86_features: int | None = None  # GNU_PROPERTY_X86_FEATURE_1_AND
    # PE
    image_base: int = 0
    text: tuple[int, int] = (0, 0)  # .text, as RVAs
    entry: int = 0  # RVA
    export_count: int = 0  # export address table entries
    forwarded: list[str] = field(default_factory=list)
    unnamed_ordinals: list[int] = field(default_factory=list)
    import_dlls: list[str] = field(default_factory=list)
    tls_size: int = 0
    delay_import_size: int = 0


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def read_elf(path):
    from elftools.elf.constants import SH_FLAGS
    from elftools.elf.elffile import ELFFile
    from elftools.elf.relocation import RelocationSection

    with open(path, "rb") as f:
        elf = ELFFile(io.BytesIO(f.read()))
    binary = Binary(path, "elf")
    dynsym = elf.get_section_by_name(".dynsym")
    if dynsym is None:
        raise CheckError(f"{path}: no dynamic symbol table")
    sections = list(elf.iter_sections())
    for index, symbol in enumerate(dynsym.iter_symbols()):
        if index == 0:
            continue
        name = symbol.name
        if symbol["st_shndx"] == "SHN_UNDEF":
            binary.imports.append(name)
            continue
        binary.export_names.append(name)
        binary.exports[name] = symbol["st_value"]
        in_code = isinstance(symbol["st_shndx"], int) and bool(
            sections[symbol["st_shndx"]]["sh_flags"] & SH_FLAGS.SHF_EXECINSTR
        )
        if symbol["st_info"]["type"] != "STT_FUNC" or not in_code:
            binary.not_functions.append(name)

    for section in sections:
        if section["sh_flags"] & SH_FLAGS.SHF_EXECINSTR and section["sh_size"]:
            binary.code.append((section["sh_addr"], section["sh_addr"] + section["sh_size"]))
        if isinstance(section, RelocationSection) and section["sh_flags"] & SH_FLAGS.SHF_ALLOC:
            symbols = elf.get_section(section["sh_link"])
            for relocation in section.iter_relocations():
                # R_X86_64_GLOB_DAT (the -fno-plt form), R_X86_64_JUMP_SLOT
                if relocation["r_info_type"] in (6, 7):
                    symbol = symbols.get_symbol(relocation["r_info_sym"])
                    binary.slots[relocation["r_offset"]] = symbol.name

    dynamic = elf.get_section_by_name(".dynamic")
    tags = {}
    if dynamic is not None:
        for tag in dynamic.iter_tags():
            tags.setdefault(tag.entry.d_tag, []).append(tag)
    binary.needed = [tag.needed for tag in tags.get("DT_NEEDED", [])]
    binary.soname = tags["DT_SONAME"][0].soname if "DT_SONAME" in tags else None
    binary.rpath = tags["DT_RPATH"][0].rpath if "DT_RPATH" in tags else None
    binary.runpath = tags["DT_RUNPATH"][0].runpath if "DT_RUNPATH" in tags else None
    flags = tags["DT_FLAGS"][0].entry.d_val if "DT_FLAGS" in tags else 0
    flags_1 = tags["DT_FLAGS_1"][0].entry.d_val if "DT_FLAGS_1" in tags else 0
    binary.bind_now = bool(flags & 0x8) or bool(flags_1 & 0x1)  # DF_BIND_NOW, DF_1_NOW
    binary.textrel = "DT_TEXTREL" in tags or bool(flags & 0x4)  # DF_TEXTREL
    binary.load_code = [
        tag[3:]
        for tag in ("DT_INIT", "DT_FINI", "DT_INIT_ARRAY", "DT_FINI_ARRAY", "DT_PREINIT_ARRAY")
        if tag in tags
    ]

    # x86 feature bits of the GNU property note.
    for section in sections:
        if section["sh_type"] == "SHT_NOTE":
            for note in section.iter_notes():
                if note["n_type"] != "NT_GNU_PROPERTY_TYPE_0":
                    continue
                for prop in note["n_desc"]:
                    if prop["pr_type"] == "GNU_PROPERTY_X86_FEATURE_1_AND":
                        binary.x86_features = prop["pr_data"]

    def read_bytes(address, size):
        for section in sections:
            start = section["sh_addr"]
            if start <= address and address + size <= start + section["sh_size"]:
                return section.data()[address - start : address - start + size]
        raise CheckError(f"{path}: no section holds 0x{address:x}+{size}")

    binary.read_bytes = read_bytes
    return binary


def read_pe(path):
    import pefile

    try:
        pe = pefile.PE(path)
    except pefile.PEFormatError as error:
        raise CheckError(f"{path}: {error}") from error
    base = pe.OPTIONAL_HEADER.ImageBase
    binary = Binary(path, "pe")
    binary.image_base = base
    text = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"]
    if not text:
        raise CheckError(f"{path}: no .text section")
    text = text[0]
    binary.text = (text.VirtualAddress, text.VirtualAddress + text.Misc_VirtualSize)
    for section in pe.sections:
        executable = section.Characteristics & 0x20000000  # IMAGE_SCN_MEM_EXECUTE
        if executable and section.Misc_VirtualSize:
            start = base + section.VirtualAddress
            binary.code.append((start, start + section.Misc_VirtualSize))

    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        directory = pe.DIRECTORY_ENTRY_EXPORT
        binary.export_count = directory.struct.NumberOfFunctions
        for symbol in directory.symbols:
            if symbol.name is None:
                binary.unnamed_ordinals.append(symbol.ordinal)
                continue
            name = symbol.name.decode()
            binary.export_names.append(name)
            binary.exports[name] = base + symbol.address
            if symbol.forwarder is not None:
                binary.forwarded.append(name)

    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        dll = entry.dll.decode()
        binary.import_dlls.append(dll)
        for imp in entry.imports:
            name = imp.name.decode() if imp.name else f"(by ordinal {imp.ordinal})"
            binary.imports.append(name)
            binary.slots[imp.address] = name
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    binary.tls_size = directories[9].Size
    binary.delay_import_size = directories[13].Size
    binary.entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    image = pe.get_memory_mapped_image()

    def read_bytes(address, size):
        rva = address - base
        if rva < 0 or rva + size > len(image):
            raise CheckError(f"{path}: 0x{address:x}+{size} is outside the image")
        return image[rva : rva + size]

    binary.read_bytes = read_bytes
    return binary


def read_binary(path):
    if not os.path.isfile(path):
        raise CheckError(f"{path}: no such file")
    try:
        return (read_elf if is_elf(path) else read_pe)(path)
    except CheckError:
        raise
    except Exception as error:  # a parser's complaint about a damaged file
        raise CheckError(f"{path}: unreadable ({type(error).__name__}: {error})") from error


# --- machine code -------------------------------------------------------------


@dataclass
class Instruction:
    address: int
    end: int
    text: str  # mnemonic and operands, blanks collapsed
    target: int | None  # the address objdump computed for a %rip operand


def disassemble(objdump, binary):
    """Every instruction of the code sections, by address; symbol names by address."""
    out = run_tool([objdump, "-d", "-z", "--no-show-raw-insn", binary.path])
    header = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
    line_re = re.compile(r"^ *([0-9a-f]+):\t(.*)$")
    rows, names = [], {}
    for line in out.splitlines():
        if m := header.match(line):
            names[int(m[1], 16)] = m[2]
        elif m := line_re.match(line):
            body, _, comment = m[2].partition("#")
            target = re.match(r"\s*([0-9a-f]+)", comment)
            target = int(target[1], 16) if target else None
            rows.append((int(m[1], 16), " ".join(body.split()), target))
    if not rows:
        raise CheckError(f"objdump found no instruction in {binary.path}")
    instructions = {}
    for i, (address, text, target) in enumerate(rows):
        # An instruction ends where the next begins, or with its section.
        section_end = next((e for s, e in binary.code if s <= address < e), address + 1)
        end = rows[i + 1][0] if i + 1 < len(rows) else section_end
        if not address < end <= section_end:
            end = section_end
        instructions[address] = Instruction(address, end, text, target)
    return instructions, names


PADDING = re.compile(r"^((cs|ds|data16|rex\.?[A-Z]*) )*(nop[wlq]?|xchg %ax,%ax|int3)( .*)?$")
JUMP = re.compile(r"^(rex\.W )?jmpq? \*-?0x[0-9a-f]+\(%rip\)$")
VALUE_MOVE = re.compile(r"^(movapd|movupd|movaps|movups|movsd|movq) %xmm1,%xmm2$")


def sequence_at(instructions, address, limit=6):
    """The instructions from `address` up to and including the first jump or return."""
    code = []
    while address in instructions and len(code) < limit:
        instruction = instructions[address]
        code.append(instruction)
        if re.match(r"^(rex\.W )?(jmp|ret|call)", instruction.text):
            break
        address = instruction.end
    return code


def check_export_code(report, binary, table, instructions):
    """Each export's forwarding sequence; returns the byte ranges it covers."""
    # The ABI puts the control identifier in the second integer argument
    # register; on Windows x64 the setter's value then moves from the second
    # to the third argument position.
    id_register = "%esi" if binary.format == "elf" else "%edx"
    covered = []
    for export in table.exports:
        if export.name not in binary.exports:
            continue  # reported with the export table
        code = sequence_at(instructions, binary.exports[export.name])
        listing = "; ".join(i.text for i in code) or "(no instruction there)"
        covered.extend((i.address, i.end) for i in code)
        if not code or not JUMP.match(code[-1].text):
            report.fault(
                f"{export.name} does not end in one jump through an import slot: [{listing}]"
            )
            continue
        slot = binary.slots.get(code[-1].target)
        if slot != export.sdk_op:
            through = f"the slot of {slot}" if slot else "no import slot"
            report.fault(
                f"{export.name} jumps through {through}, not {export.sdk_op}'s: [{listing}]"
            )
            continue
        body = [i.text for i in code[:-1]]
        if export.control_id is None:
            if body:
                report.fault(f"{export.name} is not a single jump: [{listing}]")
            continue
        loads = []
        moves = 0
        others = []
        for text in body:
            if m := re.match(rf"^movl? \$(0x[0-9a-f]+),{id_register}$", text):
                loads.append(int(m[1], 16))
            elif text == f"xor {id_register},{id_register}":
                loads.append(0)
            elif VALUE_MOVE.match(text):
                moves += 1
            else:
                others.append(text)
        expected_moves = 1 if binary.format == "pe" and export.sdk_op == "SetMORVAXParam" else 0
        if others:
            report.fault(
                f"{export.name} has instructions beyond its forwarding sequence: [{listing}]"
            )
        elif loads != [export.control_id]:
            found = ", ".join(str(v) for v in loads)
            report.fault(
                f"{export.name} loads control identifier [{found}], "
                f"expected {export.control_id}: [{listing}]"
            )
        elif moves != expected_moves:
            report.fault(
                f"{export.name} has {moves} value moves, expected {expected_moves}: [{listing}]"
            )
    return covered


# The terminators of an empty constructor and destructor list, which the
# mingw-w64 linker puts in .text: -1, then 0, as 64-bit words.
EMPTY_PE_LIST = b"\xff" * 8 + b"\0" * 8


def check_nothing_else(report, binary, instructions, names, covered):
    """The code sections hold the covered sequences and padding after them;
    on PE also the import library's thunks and the empty constructor lists.
    Any other byte is code that is no export."""
    covered_starts = {start for start, _ in covered}
    covered = sorted(covered)
    for start, end in binary.code:
        address = start
        allowed_padding = False
        while address < end:
            if address in covered_starts:
                span = next(e for s, e in covered if s == address)
                address = span
                allowed_padding = True
                continue
            instruction = instructions.get(address)
            if instruction and allowed_padding and PADDING.match(instruction.text):
                address = instruction.end
                continue
            if (
                binary.format == "pe"
                and instruction
                and JUMP.match(instruction.text)
                and instruction.target in binary.slots
            ):
                # A thunk of the import library (`jmp *__imp_X`), linked in
                # beside the slot and called by nothing.
                address = instruction.end
                allowed_padding = True
                continue
            if binary.format == "pe" and binary.read_bytes(address, 16) == EMPTY_PE_LIST:
                address += 16
                allowed_padding = True
                continue
            if (
                binary.format == "pe"
                and allowed_padding
                and address % 16
                and not any(binary.read_bytes(address, 1))
            ):
                # Zero fill up to the next 16-byte boundary, after a list.
                address += 1
                continue
            label = names.get(address)
            what = f" <{label}>" if label else ""
            text = instruction.text if instruction else "(no instruction starts here)"
            report.fault(f"code that is no export at 0x{address:x}{what}: {text}")
            return


# --- the roles --------------------------------------------------------------


def check_wrapper(report, binary, table, objdump, soname):
    expected_exports = [e.name for e in table.exports]
    report.compare("exports", expected_exports, binary.export_names)
    report.compare("imports", table.imports, binary.imports)
    instructions, names = disassemble(objdump, binary)

    if binary.format == "elf":
        for name in binary.not_functions:
            report.fault(f"export {name} is not a function in code")
        report.compare("needed libraries", ["libmorvax.so"], binary.needed)
        if binary.soname != soname:
            report.fault(f"SONAME is {binary.soname}, expected {soname}")
        if binary.rpath != "$ORIGIN" or binary.runpath is not None:
            report.fault(
                f"library search path: DT_RPATH {binary.rpath}, DT_RUNPATH {binary.runpath}; "
                "expected DT_RPATH $ORIGIN alone (the wrapper's folder before LD_LIBRARY_PATH)"
            )
        if not binary.bind_now:
            report.fault("load-time binding is off: neither BIND_NOW nor FLAGS_1 NOW is set")
        if binary.textrel:
            report.fault("the library has text relocations")
        if binary.load_code:
            report.fault(f"the library runs code at load or unload: {', '.join(binary.load_code)}")
        if binary.x86_features is None or not binary.x86_features & 0x2:
            report.fault(
                "no shadow-stack property: .note.gnu.property lacks x86 feature SHSTK "
                f"(features {binary.x86_features})"
            )
    else:
        if binary.unnamed_ordinals:
            ordinals = ", ".join(str(o) for o in binary.unnamed_ordinals)
            report.fault(f"exports by number alone: ordinals {ordinals}")
        if binary.export_count != len(binary.export_names) + len(binary.unnamed_ordinals):
            report.fault(
                f"export address table has {binary.export_count} entries for "
                f"{len(binary.export_names)} names"
            )
        if binary.forwarded:
            forwarded = ", ".join(binary.forwarded)
            report.fault(f"forwarded exports (no import entry behind them): {forwarded}")
        text_start, text_end = binary.text
        for name, address in binary.exports.items():
            if not text_start <= address - binary.image_base < text_end:
                report.fault(f"export {name} is not a function in code")
        report.compare("imported DLLs", ["morvax.dll"], binary.import_dlls)
        if binary.delay_import_size:
            report.fault(f"delay-load imports present ({binary.delay_import_size} bytes)")
        if binary.tls_size:
            report.fault(f"TLS directory present ({binary.tls_size} bytes)")
        entry = binary.image_base + binary.entry
        if not binary.entry or not text_start <= binary.entry < text_end:
            report.fault(f"entry point 0x{binary.entry:x} is not in .text")
        for name, address in binary.exports.items():
            if address == entry:
                report.fault(f"the entry point is exported as {name}")
        entry_code = sequence_at(instructions, entry)
        if [i.text for i in entry_code] != ["mov $0x1,%eax", "ret"]:
            listing = "; ".join(i.text for i in entry_code)
            report.fault(f"the entry point must return TRUE and do nothing else: [{listing}]")

    covered = check_export_code(report, binary, table, instructions)
    if binary.format == "pe":
        entry_code = sequence_at(instructions, binary.image_base + binary.entry)
        covered.extend((i.address, i.end) for i in entry_code)
    check_nothing_else(report, binary, instructions, names, covered)


def check_sdk(report, binary, table, exact):
    """An SDK library: the name the wrapper needs, every operation defined."""
    name = "libmorvax.so" if binary.format == "elf" else "morvax.dll"
    if binary.format == "elf":
        if binary.soname != name:
            report.fault(f"{binary.path}: SONAME is {binary.soname}, expected {name}")
    elif os.path.basename(binary.path).lower() != name:
        report.fault(f"{binary.path}: an SDK library the wrapper binds to must be {name}")
    missing = [op for op in table.imports if op not in binary.exports]
    if missing:
        missing = ", ".join(missing)
        report.fault(f"{binary.path} lacks SDK operations the wrapper imports: {missing}")
    for op in table.imports:
        if op in binary.forwarded:
            report.fault(f"{binary.path} forwards {op} instead of defining it")
        if op in binary.not_functions:
            report.fault(f"{binary.path}: {op} is not a function in code")
    if exact:
        report.compare(f"{binary.path} exports", table.imports, binary.export_names)


PROJECT_DLLS = {"morvax_wrapper.dll", "morvax.dll"}
# DLLs that every Windows installation has (lower case).
SYSTEM_DLLS = {
    "kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "ntdll.dll", "advapi32.dll", "user32.dll",
    "ws2_32.dll", "mswsock.dll", "bcrypt.dll", "shell32.dll", "ole32.dll", "oleaut32.dll",
}


def check_module(report, binary, expected_project_dlls):
    """A Windows module's DLLs: the project's listed ones, else Windows' own."""
    if binary.format != "pe":
        raise CheckError(f"{binary.path}: --module reads PE files only")
    name = os.path.basename(binary.path)
    project = []
    for dll in binary.import_dlls:
        lower = dll.lower()
        if lower in PROJECT_DLLS:
            project.append(lower)
        elif lower not in SYSTEM_DLLS and not lower.startswith("api-ms-win-"):
            report.fault(f"{name} needs {dll}, which is neither the project's nor Windows' own")
    report.compare(f"{name}: project DLLs imported", expected_project_dlls, project)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--table", help="the export table's morvax_exports.json")
    parser.add_argument("--wrapper")
    parser.add_argument("--wrapper-soname", help="the SONAME an ELF wrapper must carry")
    parser.add_argument("--sdk", action="append", default=[])
    parser.add_argument("--exact-sdk", action="append", default=[])
    parser.add_argument("--module", action="append", default=[], metavar="FILE=DLL,...")
    parser.add_argument("--expect-fault", help="the check must fail with a fault matching this")
    args = parser.parse_args(argv)

    report = Report()
    try:
        if args.wrapper or args.sdk or args.exact_sdk:
            if not args.table:
                raise CheckError("--table is needed to check a wrapper or an SDK library")
            table = read_table(args.table)
        if args.wrapper:
            binary = read_binary(args.wrapper)
            if binary.format == "elf" and not args.wrapper_soname:
                raise CheckError("--wrapper-soname is needed for an ELF wrapper")
            check_wrapper(report, binary, table, args.objdump, args.wrapper_soname)
        for path in args.sdk:
            check_sdk(report, read_binary(path), table, exact=False)
        for path in args.exact_sdk:
            check_sdk(report, read_binary(path), table, exact=True)
        for module in args.module:
            path, separator, dlls = module.rpartition("=")
            if not separator or not path:
                raise CheckError(f"--module {module}: expected FILE=DLL,...")
            check_module(report, read_binary(path), [d for d in dlls.split(",") if d])
    except CheckError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2

    if args.expect_fault is not None:
        if not report.faults:
            expected = args.expect_fault
            print(f"the broken build passed the check (expected a fault matching {expected!r})")
            return 1
        if not any(re.search(args.expect_fault, fault) for fault in report.faults):
            print(f"rejected, but for no fault matching {args.expect_fault!r}")
            return 1
        print(f"rejected as expected ({len(report.faults)} faults)")
        return 0
    if report.faults:
        print(f"{len(report.faults)} faults")
        return 1
    print("no faults")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
