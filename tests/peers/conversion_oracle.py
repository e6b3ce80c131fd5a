#!/usr/bin/env python3
"""Independent reference values for the scalar conversions, written as JSON lines on stdout.

Usage: conversion_oracle.py MODE [SEED]

Modes:
  texts    float text forms of doubles: the 23-character scientific form with 15 significant
           digits, fixed forms with 0, 2 and 4 decimals, and the trimmed forms (7 or 4 decimals,
           at least 2); cut digits round half away from zero (decimal module, exact binary value)
  halves   doubles of 2^30 and more whose cut digit is a 5 (exact halves at 7, 4 or 2 decimals),
           their neighbours one ulp away and random doubles of the same ranges, with their
           trimmed forms (7, 4 and 2 decimals, at least 2) and the 23-character form from the
           exact binary value (decimal module, ROUND_HALF_UP), and their RealToStr forms (7, 4,
           2 decimals) by the rule of the typed and wide modes
  typed    values as callers type them (1 to 6 digits, 0 to 4 decimals to round to, the digit
           after the last one kept a 5 for a half, or any digit) and doubles up to 2^50 times
           10^-decimals, each with its text for RealToStr: the rounding formula
           trunc(x * f +- 0.5) / f computed in Python floats (f = 10^decimals, the same
           operations in the same order), that double written with its exact digits rounded half
           up (decimal module)
  wide     exact halves at 0 to 4 decimals, their neighbours one ulp away, and integers, all
           with |x * 10^decimals| from 2^50 on, with the exact binary value rounded half away
           from zero (decimal module, ROUND_HALF_UP)
  currency currency amounts (64-bit integers counting 1/10000), random and near halves, with
           their exact text (the fraction without trailing zeros), their storage text (at least
           2 decimals) and the nearest integer (halves to even, decimal module)
  amounts  amounts written in many national styles (grouping by '.', ',', blank, apostrophe,
           U+2019; decimal sign ',' or '.'; sign in front or behind) with the number they stand
           for, as a canonical text and as a currency amount times 10000
"""
import json
import math
import random
import sys
from decimal import Context, Decimal, ROUND_HALF_EVEN, ROUND_HALF_UP, ROUND_DOWN

from math_oracle import near_tie, exact_range, half_up, random_values


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")



def fixed_text(q):
    text = "{:f}".format(q)
    if text.startswith("-") and set(text[1:]) <= set("0."):
        text = text[1:]
    return text


def scientific_text(x):
    """The 23-character form: sign or blank, d.dddddddddddddd, E, exponent sign, 4 digits,
    15 significant digits rounded half away from zero."""
    if math.isinf(x):
        return ("+Inf" if x > 0 else "-Inf").rjust(23)
    if math.isnan(x):
        return "Nan".rjust(23)
    sign = "-" if x < 0 else " "
    d = abs(Decimal(x))
    if d == 0:
        return sign + "0." + "0" * 14 + "E+0000"
    exp = d.adjusted()
    mant = (d.scaleb(-exp)).quantize(Decimal("1e-14"), rounding=ROUND_HALF_UP)
    if mant >= 10:
        exp += 1
        mant = (d.scaleb(-exp)).quantize(Decimal("1e-14"), rounding=ROUND_HALF_UP)
    return "{}{:.14f}E{}{:04d}".format(sign, mant, "+" if exp >= 0 else "-", abs(exp))


def trimmed_text(x, decimals, min_decimals):
    q = half_up(x, decimals)
    text = fixed_text(q)
    whole, _, frac = text.partition(".")
    frac = frac.rstrip("0")
    frac = frac + "0" * max(0, min_decimals - len(frac))
    return whole + "." + frac


def mode_texts(rng):
    values = random_values(rng, 300) + [1.5, -1.5, 1234567890123445.0, 1234567890123455.0, 1e300, -1e-300,
                                        5e-324, 1.7976931348623157e308, 0.1, 1 / 3, 2.0, 0.00390625,
                                        float("inf"), float("-inf"), float("nan")]
    for x in values:
        entry = {"x": repr(x), "scientific": scientific_text(x)}
        if math.isfinite(x) and abs(x) < 1e15:
            for digits in (0, 2, 4):
                if not near_tie(x, digits) and exact_range(x, digits):
                    entry["fixed%d" % digits] = fixed_text(half_up(x, digits))
            entry["trim72"] = trimmed_text(x, 7, 2)
            entry["trim42"] = trimmed_text(x, 4, 2)
        emit(entry)


TWO_POW_50 = 2.0 ** 50


def formula_text(x, decimals):
    """RealToStr below 2^50: the double trunc(x * f +- 0.5) / f written with `decimals` decimals."""
    f = float(10 ** decimals)
    scaled = x * f + 0.5 if x >= 0 else x * f - 0.5
    return fixed_text(half_up(math.trunc(scaled) / f, decimals))


def real_text(x, decimals):
    """RealToStr with 0 to 7 decimals: the formula while |x * 10^decimals| < 2^50, from there on
    the exact binary value rounded half away from zero."""
    if abs(x * float(10 ** decimals)) < TWO_POW_50:
        return formula_text(x, decimals)
    return fixed_text(half_up(x, decimals))


# ---------------------------------------------------------------------------- halves

# (decimals, lowest magnitude): where one ulp of the value is wider than the last decimal asked
# for, a value can end in exactly 5 one place after that decimal.
HALF_RANGES = [(7, 30), (4, 40), (2, 46)]


def half_values(rng, count):
    values = [1073741824.00390625, 70368744177664.125, -3446397120333.17578125, 2.0 ** 30 + 2.0 ** -8]
    while len(values) < count:
        decimals, low = rng.choice(HALF_RANGES)
        # j / 2^(decimals+1) with j odd has exactly decimals+1 decimal places, the last one a 5;
        # j < 2^53 keeps it exact.
        exponent = rng.randint(low, 52 - decimals - 1)
        j = rng.randrange(2 ** (exponent + decimals + 1), 2 ** (exponent + decimals + 2)) | 1
        x = j / 2.0 ** (decimals + 1)
        kind = rng.randint(0, 3)
        if kind == 1:
            x = math.nextafter(x, math.inf)
        elif kind == 2:
            x = math.nextafter(x, -math.inf)
        elif kind == 3:
            x = rng.uniform(2.0 ** low, 2.0 ** (low + 16))
        values.append(-x if rng.random() < 0.5 else x)
    return values


def mode_halves(rng):
    for x in half_values(rng, 3000):
        entry = {"x": repr(x), "scientific": scientific_text(x)}
        for digits in (7, 4, 2):
            entry["fixed%d" % digits] = real_text(x, digits)
            entry["trim%d2" % digits] = trimmed_text(x, digits, 2)
        emit(entry)


# ---------------------------------------------------------------------------- typed and wide

def typed_values(rng, count):
    """(x, decimals): the text of an amount of 1 to 6 digits read as a double."""
    cases = [(0.15, 1), (2.675, 2), (1.15, 1), (8.345, 2), (0.285, 2), (1.005, 2), (-2.675, 2), (2.5, 0),
             (-0.5, 0), (0.125, 2), (1234.5, 0), (99.995, 2), (0.00005, 4), (-0.00015, 4)]
    while len(cases) < count:
        decimals = rng.randint(0, 4)
        digits = rng.randint(1, 6)
        whole = rng.randrange(10 ** (digits - 1) if digits > 1 else 0, 10 ** digits)
        last = 5 if rng.random() < 0.75 else rng.randint(0, 9)  # mostly halves at `decimals`
        text = str(whole * 10 + last)
        places = decimals + 1
        text = text.rjust(places + 1, "0")
        text = text[:-places] + "." + text[-places:]
        x = float(text)
        cases.append((-x if rng.random() < 0.3 else x, decimals))
    # Doubles of every size below the switch to the exact value.
    for _ in range(count // 10):
        decimals = rng.randint(0, 4)
        x = rng.uniform(0, 1) * 2.0 ** rng.randint(-20, 50) / 10 ** decimals
        if abs(x * float(10 ** decimals)) < TWO_POW_50:
            cases.append((-x if rng.random() < 0.5 else x, decimals))
    return cases


def mode_typed(rng):
    for x, decimals in typed_values(rng, 30000):
        assert abs(x * float(10 ** decimals)) < TWO_POW_50
        emit({"x": repr(x), "decimals": decimals, "text": formula_text(x, decimals)})


def mode_wide(rng):
    values = [(5614534659163835.0, 0), (138347716620120.84375, 1), (TWO_POW_50 + 0.5, 0), (-TWO_POW_50 - 0.5, 0),
              (TWO_POW_50 / 10 + 0.0625, 1), (2.0 ** 53 - 1, 0), (2.0 ** 53 + 2, 2), (1e300, 4)]
    for _ in range(6000):
        decimals = rng.randint(0, 4)
        kind = rng.randint(0, 3)
        if kind <= 1:
            # n / 2^(decimals+1) with n odd: times 10^decimals it is n * 5^decimals / 2, a half.
            low = max(1, math.ceil(2.0 ** 51 / 5 ** decimals))
            n = rng.randrange(low, 2 ** 53) | 1
            x = n / 2.0 ** (decimals + 1)
            if kind == 1:
                x = math.nextafter(x, math.inf if rng.random() < 0.5 else -math.inf)
        elif kind == 2:
            x = float(rng.randrange(math.ceil(TWO_POW_50 / 10 ** decimals), 2 ** 54))
        else:
            x = rng.uniform(1, 2) * 2.0 ** rng.randint(50, 80) / 10 ** decimals
        if abs(x * float(10 ** decimals)) < TWO_POW_50:
            continue
        values.append((-x if rng.random() < 0.5 else x, decimals))
    for x, decimals in values:
        exact = Decimal(x).quantize(Decimal(1).scaleb(-decimals), rounding=ROUND_HALF_UP, context=Context(prec=400))
        emit({"x": repr(x), "decimals": decimals, "text": fixed_text(exact)})


# ---------------------------------------------------------------------------- currency

def currency_text(scaled):
    text = "{:f}".format(Decimal(scaled).scaleb(-4))
    whole, _, frac = text.partition(".")
    frac = frac.rstrip("0")
    return whole + ("." + frac if frac else "")


def mode_currency(rng):
    values = [0, 1, -1, 10000, -10000, 125000, 123456789012345678, -123456789012345678, 2 ** 63 - 1, -2 ** 63,
              10 ** 18, 999999999999999999, 50, 5000]
    for _ in range(3000):
        digits = rng.randint(1, 19)
        value = rng.randrange(10 ** (digits - 1), min(10 ** digits, 2 ** 63))
        values.append(-value if rng.random() < 0.5 else value)
    # Amounts of a whole number and a half, or a hair either side of it, at every size.
    for _ in range(1500):
        whole = rng.randrange(0, 10 ** rng.randint(1, 14))
        value = whole * 10000 + rng.choice([5000, 5000, 4999, 5001])
        if value < 2 ** 63:
            values.append(-value if rng.random() < 0.5 else value)
    for scaled in values:
        text = currency_text(scaled)
        whole, _, frac = text.partition(".")
        storage = whole + "." + frac + "0" * max(0, 2 - len(frac))
        integer = int(Decimal(scaled).scaleb(-4).to_integral_value(rounding=ROUND_HALF_EVEN))
        emit({"scaled": scaled, "text": text, "storage": storage, "integer": integer})


# ---------------------------------------------------------------------------- amounts

STYLES = [  # (thousands separator, decimal sign)
    (".", ","), (",", "."), (" ", ","), (" ", "."), ("'", "."), ("\u2019", "."), ("", ","), ("", "."),
]


def group(digits, sep):
    parts = []
    while len(digits) > 3:
        parts.insert(0, digits[-3:])
        digits = digits[:-3]
    parts.insert(0, digits)
    return sep.join(parts)


def mode_amounts(rng):
    for _ in range(1500):
        whole = str(rng.choice([rng.randint(0, 999), rng.randint(1000, 999999), rng.randint(10 ** 6, 10 ** 12)]))
        decimals = rng.choice([0, 1, 2, 2, 3, 4])
        fraction = "".join(rng.choice("0123456789") for _ in range(decimals))
        thousands, decimal_sign = rng.choice(STYLES)
        grouped = group(whole, thousands) if thousands else whole
        # One group separator and no decimals reads as a decimal sign by design: not an amount.
        if not fraction and thousands and grouped.count(thousands) == 1:
            grouped = whole
        text = grouped + (decimal_sign + fraction if fraction else "")
        negative = rng.random() < 0.3
        if negative:
            text = "-" + text if rng.random() < 0.5 else text + "-"
        if rng.random() < 0.2:
            text = "  " + text + " "
        canonical = ("-" if negative else "") + whole + ("." + fraction if fraction else "")
        scaled = (Decimal(canonical) * 10000).quantize(Decimal(1), rounding=ROUND_HALF_UP)
        emit({"text": text, "value": repr(float(canonical)), "currency": int(scaled)})


def main():
    mode = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 20240601)
    {"texts": mode_texts, "halves": mode_halves, "typed": mode_typed, "wide": mode_wide, "currency": mode_currency,
     "amounts": mode_amounts}[mode](rng)


if __name__ == "__main__":
    main()
