# One line per library module: talvek_add_module(<package folder> <module>)
talvek_add_module(Kestrin halvory)
talvek_add_module(Kestrin presko)
talvek_add_module(Kestrin davrin)
