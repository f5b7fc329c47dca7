import kestravo

print("kestravo exposes:", ", ".join(n for n in vars(kestravo) if not n.startswith("__")))
