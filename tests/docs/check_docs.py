#!/usr/bin/env python3
"""The user's guides against the component, both ways.

- Each guide's method table (number, Russian and English name, parameter count) is exactly the
  method table of component/TelephonyComponent.h.
- Each guide's table of our own texts is exactly the English/Russian pairs of
  component/HostText.cpp; the Russian guide's table of kept texts holds exactly the texts kept in
  every language there, the event texts the component raises and the port's message.
- Every method a code sample calls on the component object is registered.
- No disabledevents list of the guides takes away DialBegin or Dial; one keeps every event the
  call tracker reads (telephony/CallTracker.h), and the guides name each of those.
- The sample modules in package/1c/ close every block they open, and every procedure they name
  in another module (a call, a notification's handler) is exported there.

Usage: check_docs.py REPO_ROOT. Prints each difference and exits 1 when there is any.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
problems = []


def problem(where, text):
    problems.append(f"{where}: {text}")


def read(rel):
    return (root / rel).read_text(encoding="utf-8")


# ---- the code ---------------------------------------------------------------------------------


def cpp_strings(text):
    """The C++ text with each run of adjacent u"..." literals joined into one Python string."""
    return re.sub(r'u"((?:[^"\\]|\\.)*)"(\s*u"((?:[^"\\]|\\.)*)")+',
                  lambda m: 'u"' + "".join(re.findall(r'u"((?:[^"\\]|\\.)*)"', m.group(0))) + '"',
                  text)


def unescape(s):
    return s.replace('\\"', '"').replace("\\\\", "\\")


component = read("component/TelephonyComponent.cpp")
# The class's method table: {number, English name, Russian name, parameter count, kind, routine}.
methods = []
for m in re.finditer(r'\{(\d+),\s*u"(\w+)",\s*u"(\w+)",\s*(\d+),\s*k(?:Function|Procedure),',
                     read("component/TelephonyComponent.h")):
    methods.append((int(m.group(1)), m.group(3), m.group(2), int(m.group(4))))
if not methods:
    problem("component/TelephonyComponent.h", "no method table found")
method_names = {name for _, ru, en, _ in methods for name in (ru, en)}

events = set()
for m in re.finditer(r'ExternalEvent\((?:\w+,\s*)?u"(\w+)",\s*u"(\w+)"', component):
    events.update(m.groups())
if not events:
    problem("component/TelephonyComponent.cpp", "no external events found")
port_message = re.search(r'"(\' is not a valid integer value)"', component)

host_text = cpp_strings(read("component/HostText.cpp"))
table = re.search(r"kTexts\[\]\s*=\s*\{(.*?)\n\};", host_text, re.S)
own, kept = set(), set()
if not table:
    problem("component/HostText.cpp", "no kTexts table found")
else:
    for m in re.finditer(r'\{Error::k\w+,\s*u"((?:[^"\\]|\\.)*)",\s*(nullptr|u"((?:[^"\\]|\\.)*)")\}',
                         table.group(1)):
        english = unescape(m.group(1))
        if m.group(2) == "nullptr":
            kept.add(english)
        else:
            own.add((english, unescape(m.group(3))))
    if not own:
        problem("component/HostText.cpp", "kTexts holds no translated text")

# ---- the guides ---------------------------------------------------------------------------------


def rows(text):
    """The cells of each Markdown table row."""
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("|") and line.endswith("|") and not re.match(r"^\|[-| ]+\|$", line):
            yield [c.strip() for c in line[1:-1].split("|")]


def between(text, begin, end, where):
    m = re.search(re.escape(begin) + r"[^\n]*\n(.*?)" + re.escape(end), text, re.S)
    if not m:
        problem(where, f"no {begin} ... {end} section")
        return ""
    return m.group(1)


def code(cell):
    m = re.fullmatch(r"`([^`]*)`", cell)
    return m.group(1) if m else None


def compare(where, what, documented, actual, show=str):
    for item in sorted(documented - actual, key=str):
        problem(where, f"{what} in the guide but not in the code: {show(item)}")
    for item in sorted(actual - documented, key=str):
        problem(where, f"{what} in the code but not in the guide: {show(item)}")


def check_methods(where, text):
    documented = set()
    for cells in rows(text):
        if len(cells) >= 4 and cells[0].isdigit() and code(cells[1]) and code(cells[2]):
            count = re.search(r"\((?:[^)\d]*)(\d+)", cells[3])
            documented.add((int(cells[0]), code(cells[1]), code(cells[2]),
                            int(count.group(1)) if count else -1))
    compare(where, "method", documented, set(methods),
            lambda m: f"{m[0]} {m[1]} / {m[2]}, {m[3]} parameters")


def check_texts(where, text):
    section = between(text, "<!-- host-texts", "<!-- /host-texts -->", where)
    table_rows = list(rows(section))[1:]  # the first is the header
    documented = {(c[0], c[1]) for c in table_rows if len(c) >= 2}
    compare(where, "text", documented, own, lambda t: f"'{t[0]}' / '{t[1]}'")


def check_sample_calls(where, text, object_names):
    """Methods called on the component object in the BSL samples of a text."""
    for name in object_names:
        for m in re.finditer(r"(?<![\w.])" + re.escape(name) + r"\.(\w+)\(", text):
            called = re.sub(r"^НачатьВызов", "", m.group(1))
            if called not in method_names:
                problem(where, f"{name}.{m.group(1)}: the component has no method {called}")


guide_ru = read("docs/ru/developer-guide.md")
readme = read("README.md")
for where, text in (("docs/ru/developer-guide.md", guide_ru), ("README.md", readme)):
    check_methods(where, text)
    check_texts(where, text)
    blocks = "\n".join(re.findall(r"```bsl\n(.*?)```", text, re.S))
    check_sample_calls(where, blocks, ["Телефония", "Компонента"])

# The exchange's disabledevents: no list the guides give may take away what the component reads.
tracker = read("telephony/CallTracker.h")
events_read = re.search(r"kEventsRead\[\]\s*=\s*\{(.*?)\};", tracker, re.S)
# Each entry begins with the event's name: {"Newchannel", NameSet({...}), ...}.
journal_events = re.findall(r'\{\s*"([A-Z]\w+)"', events_read.group(1)) if events_read else []
if not journal_events:
    problem("telephony/CallTracker.h", "no kEventsRead list found")
pbx_ru = read("docs/ru/pbx-setup.md")
for where, text in (("docs/ru/pbx-setup.md", pbx_ru), ("README.md", readme)):
    lists = [set(l.split(",")) for l in re.findall(r"disabledevents = ([\w,]+)", text)]
    for disabled in lists:
        for needed in ("DialBegin", "Dial"):
            if needed in disabled:
                problem(where, f"a disabledevents list takes away {needed}, which the pop-up reads")
    if not any(not disabled & set(journal_events) for disabled in lists):
        problem(where, "no disabledevents list keeps every event the journal reads")
    for event in journal_events:
        if f"`{event}`" not in text:
            problem(where, f"the journal reads {event}, which the guide does not name")

kept_section = between(guide_ru, "<!-- kept-texts -->", "<!-- /kept-texts -->",
                       "docs/ru/developer-guide.md")
kept_documented = {code(c[0]) for c in rows(kept_section) if code(c[0])}
kept_actual = kept | events
for text in sorted(kept_documented):
    if text in kept_actual:
        continue
    if port_message and text.endswith(port_message.group(1)):
        continue
    problem("docs/ru/developer-guide.md", f"kept text in the guide but not in the code: {text}")
for text in sorted(kept_actual - kept_documented):
    problem("docs/ru/developer-guide.md", f"kept text in the code but not in the guide: {text}")
if port_message and not any(t.endswith(port_message.group(1)) for t in kept_documented):
    problem("docs/ru/developer-guide.md", "the port's message is not among the kept texts")
for text in sorted(kept_actual):
    if f'"{text}"' not in readme:
        problem("README.md", f'kept text "{text}" is not named')

# ---- the sample modules ---------------------------------------------------------------------------

BLOCKS = [("Процедура", "КонецПроцедуры"), ("Функция", "КонецФункции"), ("Если", "КонецЕсли"),
          ("Попытка", "КонецПопытки"), ("Цикл", "КонецЦикла"), ("#Область", "#КонецОбласти")]


def without_comments(text):
    """The module without its // comments; a // inside a string stays."""
    out = []
    for line in text.splitlines():
        quoted = False
        for i, ch in enumerate(line):
            if ch == '"':
                quoted = not quoted  # a doubled quote toggles twice
            elif not quoted and line.startswith("//", i):
                line = line[:i]
                break
        out.append(line)
    return "\n".join(out)


def bsl_code(text):
    """The module without comments and string literals (1C doubles a quote inside a string)."""
    return re.sub(r'"(?:[^"\n]|"")*"', '""', without_comments(text))


def exported(text):
    return {m.group(2) for m in re.finditer(r"^\s*(Процедура|Функция)\s+(\w+)\s*\([^)]*\)\s*Экспорт",
                                            bsl_code(text), re.M)}


samples = root / "package" / "1c"
modules = {}
for path in sorted(samples.glob("*.bsl")):
    modules[path.name] = path.read_text(encoding="utf-8")
if not modules:
    problem("package/1c", "no sample modules")

common = {name.split(".")[1]: text for name, text in modules.items()
          if name.startswith("ОбщийМодуль.")}
for name, text in modules.items():
    where = f"package/1c/{name}"
    body = bsl_code(text)
    words = re.findall(r"#?[\wА-Яа-яЁё]+", body)
    for begin, end in BLOCKS:
        opened = sum(1 for w in words if w == begin)
        # "Для Каждого ... Цикл" and "Пока ... Цикл" open with "Цикл".
        closed = sum(1 for w in words if w == end)
        if opened != closed:
            problem(where, f"{opened} {begin} but {closed} {end}")
    own_module = name.split(".")[1] if name.startswith("ОбщийМодуль.") else None
    # Calls into common modules name exported procedures there.
    for module_name, module_text in common.items():
        for m in re.finditer(r"(?<![\w.])" + module_name + r"\.(\w+)\(", body):
            if m.group(1) not in exported(module_text):
                problem(where, f"{module_name}.{m.group(1)} is not exported by that module")
    # A notification's handler is an exported procedure of the module it names.
    for m in re.finditer(r'Новый ОписаниеОповещения\("(\w+)",\s*(\w+)', without_comments(text)):
        handler, owner = m.groups()
        target = text if owner in ("ЭтотОбъект", own_module) else common.get(owner)
        if target is None:
            problem(where, f"notification handler {handler}: unknown module {owner}")
        elif handler not in exported(target):
            problem(where, f"notification handler {handler} is not an exported procedure of {owner}")
    check_sample_calls(where, body, ["Компонента"])

for p in problems:
    print(p)
if problems:
    print(f"docs check: {len(problems)} differences between the guides and the component")
    sys.exit(1)
print(f"docs check: {len(methods)} methods, {len(own)} texts in two languages, "
      f"{len(kept_actual)} kept texts, {len(modules)} sample modules: the guides match")
