// pyast: the reader of Python source the engine's analyses share. One tree
// model shaped like CPython's `ast` (ast.h), built by our own tokenizer and
// parser for the 3.13 grammar (tokenizer.h, parser.h) from text decoded as
// PEP 263 says (decode.h); its text form as ast.dump (dump.h), walks and
// equality (walk.h), literal values and folding (values.h), source text
// again as ast.unparse (unparse.h), and trees that another interpreter
// printed as JSON (jsonform.h).
#pragma once

#include "quorvel/pyast/ast.h"
#include "quorvel/pyast/decode.h"
#include "quorvel/pyast/dump.h"
#include "quorvel/pyast/jsonform.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/tokenizer.h"
#include "quorvel/pyast/unparse.h"
#include "quorvel/pyast/values.h"
#include "quorvel/pyast/walk.h"
