#!/usr/bin/env python3
"""Checks rpc.discover documents with an independent validator.

usage: validate_openrpc.py [--expect-fail] META_SCHEMA DOCUMENT...

For each document:
  1. it validates against the OpenRPC meta-schema (Draft 2020-12 validator);
     the meta-schema's JSONSchema definition points at an external meta-schema
     that is not available offline, so there it only requires an object or a
     boolean, and step 2 does the full check (likewise referenceObject's "$ref"
     only needs to be a string);
  2. every JSON Schema the document carries (components, parameter, result and
     error-data schemas) passes the Draft 2020-12 meta-schema check
     (Draft202012Validator.check_schema, regular expressions included);
  3. every "$ref" anywhere in the document is a local JSON pointer that
     resolves inside the document;
  4. every "examples" entry of a component validates against its component.
Exits 1 listing every failure, 0 when all documents pass.

With --expect-fail the script checks itself instead: every document must fail
each of the four checks at least once (exit 0), so that a check that has
stopped finding anything is noticed.
"""

import copy
import json
import sys

import jsonschema
from jsonschema import Draft202012Validator

def resolve_pointer(document, pointer):
    """The value at a JSON pointer (RFC 6901), or raise KeyError."""
    if pointer == "":
        return document
    if not pointer.startswith("/"):
        raise KeyError(pointer)
    value = document
    for token in pointer[1:].split("/"):
        token = token.replace("~1", "/").replace("~0", "~")
        if isinstance(value, list):
            value = value[int(token)]
        elif isinstance(value, dict):
            value = value[token]
        else:
            raise KeyError(pointer)
    return value


def walk(value, path=""):
    yield path, value
    if isinstance(value, dict):
        for key, child in value.items():
            yield from walk(child, path + "/" + key.replace("~", "~0").replace("/", "~1"))
    elif isinstance(value, list):
        for index, child in enumerate(value):
            yield from walk(child, "%s/%d" % (path, index))


def carried_schemas(document):
    """(where, schema) for every JSON Schema value the document holds."""
    for name, schema in document.get("components", {}).get("schemas", {}).items():
        yield "components.schemas.%s" % name, schema
    for method in document.get("methods", []):
        name = method.get("name", "?")
        for param in method.get("params", []):
            yield "%s param %s" % (name, param.get("name")), param.get("schema")
        yield "%s result" % name, method.get("result", {}).get("schema")
        for error in method.get("errors", []):
            yield "%s error %s" % (name, error.get("code")), error.get("data")


def check(meta_schema, path):
    failures = []
    with open(path, encoding="utf-8") as f:
        document = json.load(f)

    meta = copy.deepcopy(meta_schema)
    # Both definitions point outside the meta-schema; nothing is fetched.
    meta["definitions"]["JSONSchema"] = {"type": ["object", "boolean"]}
    meta["definitions"]["referenceObject"]["properties"]["$ref"] = {"type": "string"}
    validator = Draft202012Validator(meta)
    for error in sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path)):
        where = "/".join(str(p) for p in error.absolute_path)
        failures.append("meta-schema: OpenRPC: at /%s: %s" % (where, error.message[:300]))

    count = 0
    for where, schema in carried_schemas(document):
        count += 1
        try:
            Draft202012Validator.check_schema(schema)
        except jsonschema.exceptions.SchemaError as error:
            failures.append("schema: Draft 2020-12: %s: %s" % (where, error.message[:300]))
    if count == 0:
        failures.append("schema: no schema values found")

    refs = 0
    for where, value in walk(document):
        if not isinstance(value, dict) or "$ref" not in value:
            continue
        refs += 1
        ref = value["$ref"]
        if not isinstance(ref, str) or not ref.startswith("#"):
            failures.append("ref: $ref at %s is not local: %r" % (where, ref))
            continue
        try:
            resolve_pointer(document, ref[1:])
        except (KeyError, IndexError, ValueError):
            failures.append("ref: $ref at %s does not resolve: %s" % (where, ref))

    components = document.get("components", {})
    for name, schema in components.get("schemas", {}).items():
        examples = schema.get("examples", []) if isinstance(schema, dict) else []
        if not examples:
            continue
        # Rooted at a copy of the components so local references resolve.
        rooted = {"$ref": "#/components/schemas/" + name, "components": components}
        for example in examples:
            for error in Draft202012Validator(rooted).iter_errors(example):
                failures.append("example: %r of %s: %s" % (example, name, error.message[:300]))

    print("%s: %d methods, %d schemas, %d references checked" % (
        path, len(document.get("methods", [])), count, refs))
    return failures


def main(argv):
    args = argv[1:]
    expect_fail = bool(args) and args[0] == "--expect-fail"
    if expect_fail:
        args = args[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(args[0], encoding="utf-8") as f:
        meta_schema = json.load(f)
    failed = False
    for path in args[1:]:
        failures = check(meta_schema, path)
        for failure in failures:
            print("%s %s: %s" % ("found" if expect_fail else "FAIL", path, failure))
        if expect_fail:
            kinds = {failure.split(":", 1)[0] for failure in failures}
            for kind in ("meta-schema", "schema", "ref", "example"):
                if kind not in kinds:
                    failed = True
                    print("FAIL %s: the %s check found nothing" % (path, kind))
        elif failures:
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
