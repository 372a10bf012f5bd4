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


# A symbol left for the linking program is stood in for, and only that one:
# an unrelated missing routine still fails, without a relocation to blame.
@pytest.mark.parametrize("defines,passes", [
    (["audit_fixture_missing_routine"], True),
    (["audit_fixture_some_other_routine"], False),
])
def test_audit_stands_in_only_for_what_programs_define(audit, defines, passes):
    r = audit("undefined", "image64", defines)
    assert (r.returncode == 0) == passes, r.stderr
    if passes:
        assert r.stderr == ""
    else:
        assert "undefined symbol audit_fixture_missing_routine" in r.stderr
