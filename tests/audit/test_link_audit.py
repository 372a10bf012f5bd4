import pytest

VIOLATIONS = [
    ("constructor", "image64", "constructor section .init_array"),
    ("absolute_pointer", "image64", "run-time relocation R_X86_64_RELATIVE"),
    ("undefined", "image64", "undefined symbol audit_fixture_missing_routine"),
    ("guard", "image64", "guard variable _ZGVZ"),
    ("divide64", "realmode", "undefined symbol __udivdi3"),
    ("constructor", "realmode", "constructor section .init_array"),
]


@pytest.mark.parametrize("name,flavour,message", VIOLATIONS)
def test_audit_rejects_planted_violation(audit, name, flavour, message):
    r = audit(name, flavour)
    assert r.returncode != 0, r.stderr
    assert message in r.stderr


@pytest.mark.parametrize("flavour", ["image64", "realmode"])
def test_audit_accepts_clean_code(audit, flavour):
    r = audit("clean", flavour)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
