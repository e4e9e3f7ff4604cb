"""The benchmark's sections, in the order they run and are numbered.

Each key is also the name of the section's module in bench/ (it has a
`run()`), the name `bench/run --only` takes, and the section its goals in
goals.py name. A new section is a module, a line here and its goals.
"""

SECTIONS = [
    ("oneshot", "One-shot modes, whole processes on tmpfs"),
    ("warm", "The bus service, warm (root caller, state on tmpfs)"),
    ("bus_activation", "Bus activation and start-up"),
    ("floods", "Floods on a system bus with Debian's default policy and limits, polkitd running"),
    ("sizes", "Sizes"),
    ("get_cost", "Where the CPU time of a Get goes: the service against the C service"),
    ("boot_cost", "A counting unit at boot: its sandbox, and the boot's critical chain"),
    ("fair_turns", "Turns by user at the access check: a user whom polkit allows, under an attacker's churn and "
                   "at a stalled polkitd"),
]

# Sections that use another's figures: that one runs first when only this is asked for.
USES = {"get_cost": ["warm"]}


def number(key):
    return [k for k, _ in SECTIONS].index(key) + 1


def title(key):
    return dict(SECTIONS)[key]


def heading(key):
    return f"{number(key)}. {title(key)}"


def by_name(name):
    """The key of a section given by its key or its number."""
    keys = [k for k, _ in SECTIONS]
    if name.isdigit() and 1 <= int(name) <= len(keys):
        return keys[int(name) - 1]
    if name in keys:
        return name
    raise SystemExit(f"no section {name!r}; the sections: "
                     + ", ".join(f"{number(k)} {k}" for k in keys))
