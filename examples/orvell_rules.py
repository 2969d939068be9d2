"""Association rules from a small shop's receipts, with each item's receipts found by a search.

    python examples/orvell_rules.py

Mines the rules of five receipts and writes the search circuit's text picture into a temporary
folder, removed when the script ends.
"""
import os
import tempfile

from talvek_alg.Orvell.orvell import QuantumAssociationRulesMining

RECEIPTS = [
    ["milk", "bread", "butter"],
    ["bread", "beer"],
    ["milk", "bread"],
    ["milk", "butter"],
    ["bread", "butter", "milk"],
]


def main():
    mining = QuantumAssociationRulesMining(RECEIPTS, min_support=0.4, min_conf=0.6)
    print("items:", mining.items_dict)
    print("search program: %d qubits, %d steps per item" % (mining.number_qubits, mining._iter_number()))

    with tempfile.TemporaryDirectory() as folder:
        picture = os.path.join(folder, "search", "circuit.txt")
        rules = mining.run(file_name=picture)
        for rule, confidence in rules.items():
            print("  %-20s confidence %.2f" % (rule, confidence))
        with open(picture, encoding="utf-8") as text:
            print("circuit picture written (%d lines), then removed" % len(text.read().splitlines()))


if __name__ == "__main__":
    main()
