/*
 * Maps type names to lists of file name globs and turns chosen names into a filter for paths. A
 * static table of records is parsed once, and each TypeDefs from builtin() starts with its own
 * copy, which add() extends and clear() cuts. Such edits have to come before build_filter(), which
 * compiles the globs listed at that moment; the resulting TypeFilter holds the compiled sets and
 * does not consult the table again. add() does not compile what it stores, so a malformed glob is
 * reported only when its type is compiled.
 */
#include "discovery/filetypes.h"

#include <cstdio>
#include <utility>

namespace zorvid_core {

namespace {

// One record of the built-in table: every name (space-separated) shares the globs
// (space-separated; no built-in glob contains a space).
struct Record {
  const char* names;
  const char* globs;
};

// clang-format off
constexpr Record kBuiltin[] = {
    {"ada", "*.adb *.ads"},
    {"agda", "*.agda *.lagda"},
    {"aidl", "*.aidl"},
    {"alire", "alire.toml"},
    {"amake", "*.mk *.bp"},
    {"asciidoc", "*.adoc *.asc *.asciidoc"},
    {"asm", "*.asm *.s *.S"},
    {"asp", "*.aspx *.aspx.cs *.aspx.vb *.ascx *.ascx.cs *.ascx.vb *.asp"},
    {"ats", "*.ats *.dats *.sats *.hats"},
    {"avro", "*.avdl *.avpr *.avsc"},
    {"awk", "*.awk"},
    {"bat batch", "*.bat"},
    {"bazel", "*.bazel *.bzl *.BUILD *.bazelrc BUILD MODULE.bazel WORKSPACE WORKSPACE.bazel"},
    {"bitbake", "*.bb *.bbappend *.bbclass *.conf *.inc"},
    {"boxlang", "*.bx *.bxm *.bxs"},
    {"brotli", "*.br"},
    {"buildstream", "*.bst"},
    {"bzip2", "*.bz2 *.tbz *.tbz2"},
    {"c", "*.[chH] *.[chH].in *.cats"},
    {"cabal", "*.cabal"},
    {"candid", "*.did"},
    {"carp", "*.carp"},
    {"cbor", "*.cbor"},
    {"ceylon", "*.ceylon"},
    {"cfml", "*.cfc *.cfm"},
    {"clojure", "*.clj *.cljc *.cljs *.cljx"},
    {"cmake", "*.cmake CMakeLists.txt"},
    {"cmd", "*.bat *.cmd"},
    {"cml", "*.cml"},
    {"coffeescript", "*.coffee"},
    {"config", "*.cfg *.conf *.config *.ini"},
    {"container", "*.containerfile Containerfile"},
    {"coq", "*.v"},
    {"cpp", "*.[ChH] *.cc *.[ch]pp *.[ch]xx *.hh *.inl *.[ChH].in *.cc.in *.[ch]pp.in *.[ch]xx.in *.hh.in"},
    {"creole", "*.creole"},
    {"crystal", "Projectfile *.cr *.ecr shard.yml"},
    {"cs", "*.cs"},
    {"csharp", "*.cs"},
    {"cshtml", "*.cshtml"},
    {"csproj", "*.csproj"},
    {"css", "*.css *.scss"},
    {"csv", "*.csv"},
    {"cuda", "*.cu *.cuh"},
    {"cython", "*.pyx *.pxi *.pxd"},
    {"d", "*.d"},
    {"dart", "*.dart"},
    {"devicetree", "*.dts *.dtsi"},
    {"dhall", "*.dhall"},
    {"diff", "*.patch *.diff"},
    {"dita", "*.dita *.ditamap *.ditaval"},
    {"docker", "*Dockerfile*"},
    {"dockercompose", "docker-compose.yml docker-compose.yaml docker-compose.*.yml docker-compose.*.yaml"},
    {"dts", "*.dts *.dtsi"},
    {"dvc", "Dvcfile *.dvc"},
    {"ebuild", "*.ebuild *.eclass"},
    {"edn", "*.edn"},
    {"elisp", "*.el"},
    {"elixir", "*.ex *.eex *.exs *.heex *.leex *.livemd"},
    {"elm", "*.elm"},
    {"erb", "*.erb"},
    {"erlang", "*.erl *.hrl *.escript"},
    {"fennel", "*.fnl"},
    {"fidl", "*.fidl"},
    {"fish", "*.fish"},
    {"flatbuffers", "*.fbs"},
    {"fortran", "*.f *.F *.f77 *.F77 *.pfo *.f90 *.F90 *.f95 *.F95"},
    {"fsharp", "*.fs *.fsx *.fsi"},
    {"fut", "*.fut"},
    {"gap", "*.g *.gap *.gi *.gd *.tst"},
    {"gdscript", "*.gd"},
    {"gleam", "*.gleam"},
    {"gn", "*.gn *.gni"},
    {"go", "*.go"},
    {"gprbuild", "*.gpr"},
    {"gradle", "*.gradle *.gradle.kts"},
    {"graphql", "*.graphql *.graphqls"},
    {"groovy", "*.groovy *.gradle"},
    {"gzip", "*.gz *.tgz"},
    {"h", "*.h *.hh *.hpp"},
    {"haml", "*.haml"},
    {"hare", "*.ha"},
    {"haskell", "*.hs *.lhs *.cpphs *.c2hs *.hsc"},
    {"hbs", "*.hbs"},
    {"hs", "*.hs *.lhs"},
    {"html", "*.htm *.html *.ejs"},
    {"hurl", "*.hurl"},
    {"hy", "*.hy"},
    {"idris", "*.idr *.lidr"},
    {"janet", "*.janet"},
    {"java", "*.java *.jsp *.jspx *.properties"},
    {"jinja", "*.j2 *.jinja *.jinja2"},
    {"jl", "*.jl"},
    {"js", "*.js *.jsx *.vue *.cjs *.mjs"},
    {"json", "*.json composer.lock *.sarif"},
    {"jsonl", "*.jsonl"},
    {"julia", "*.jl"},
    {"jupyter", "*.ipynb *.jpynb"},
    {"k", "*.k"},
    {"kconfig", "Kconfig Kconfig.*"},
    {"kotlin", "*.kt *.kts"},
    {"lean", "*.lean"},
    {"less", "*.less"},
    {"license", "COPYING COPYING-* COPYING.* COPYING_* COPYRIGHT COPYRIGHT-* COPYRIGHT.* COPYRIGHT_* EULA EULA-* EULA.* EULA_* LICENCE LICENCE-* LICENCE.* LICENCE_* LICENSE LICENSE-* LICENSE.* LICENSE_* PATENTS PATENTS-* PATENTS.* PATENTS_* UNLICENSE UNLICENSE-* UNLICENSE.* UNLICENSE_* agpl[.-]* gpl[.-]* lgpl[.-]* licen[cs]e licen[cs]e.*"},
    {"lilypond", "*.ly *.ily"},
    {"lisp", "*.el *.jl *.lisp *.lsp *.sc *.scm"},
    {"llvm", "*.ll"},
    {"lock", "*.lock package-lock.json"},
    {"log", "*.log"},
    {"lua", "*.lua"},
    {"lz4", "*.lz4"},
    {"lzma", "*.lzma"},
    {"m4", "*.ac *.m4"},
    {"make", "[Gg][Nn][Uu]makefile [Mm]akefile [Gg][Nn][Uu]makefile.am [Mm]akefile.am [Gg][Nn][Uu]makefile.in [Mm]akefile.in Makefile.* *.mk *.mak"},
    {"mako", "*.mako *.mao"},
    {"man", "*.[0-9lnpx] *.[0-9][cEFMmpSx]"},
    {"markdown md", "*.markdown *.md *.mdown *.mdwn *.mkd *.mkdn *.mdx"},
    {"matlab", "*.m"},
    {"meson", "meson.build meson_options.txt meson.options"},
    {"minified", "*.min.html *.min.css *.min.js"},
    {"mint", "*.mint"},
    {"mk", "mkfile"},
    {"ml", "*.ml"},
    {"mojo", "*.mojo *.🔥"},
    {"motoko", "*.mo"},
    {"msbuild", "*.csproj *.fsproj *.vcxproj *.proj *.props *.targets *.sln *.slnf"},
    {"nim", "*.nim *.nimf *.nimble *.nims"},
    {"nix", "*.nix"},
    {"objc", "*.h *.m"},
    {"objcpp", "*.h *.mm"},
    {"ocaml", "*.ml *.mli *.mll *.mly"},
    {"org", "*.org *.org_archive"},
    {"pants", "BUILD"},
    {"pascal", "*.pas *.dpr *.lpr *.pp *.inc"},
    {"pdf", "*.pdf"},
    {"perl", "*.perl *.pl *.PL *.plh *.plx *.pm *.t"},
    {"php", "*.php *.php3 *.php4 *.php5 *.php7 *.php8 *.pht *.phtml"},
    {"pkgbuild", "PKGBUILD"},
    {"po", "*.po"},
    {"pod", "*.pod"},
    {"postscript", "*.eps *.ps"},
    {"prolog", "*.pl *.pro *.prolog *.P"},
    {"proto protobuf", "*.proto"},
    {"ps", "*.cdxml *.ps1 *.ps1xml *.psd1 *.psm1"},
    {"puppet", "*.epp *.erb *.pp *.rb"},
    {"purs", "*.purs"},
    {"py python", "*.py *.pyi"},
    {"qmake", "*.pro *.pri *.prf"},
    {"qml", "*.qml"},
    {"qrc", "*.qrc"},
    {"qui", "*.ui"},
    {"r", "*.R *.r *.Rmd *.Rnw"},
    {"racket", "*.rkt"},
    {"raku", "*.raku *.rakumod *.rakudoc *.rakutest *.p6 *.pl6 *.pm6"},
    {"rdoc", "*.rdoc"},
    {"readme", "README* *README"},
    {"reasonml", "*.re *.rei"},
    {"red", "*.r *.red *.reds"},
    {"rescript", "*.res *.resi"},
    {"robot", "*.robot"},
    {"rocq", "*.v"},
    {"rst", "*.rst"},
    {"ruby", "config.ru Gemfile .irbrc Rakefile *.gemspec *.rb *.rbw *.rake"},
    {"rust", "*.rs"},
    {"sass", "*.sass *.scss"},
    {"scala", "*.scala *.sbt *.sc"},
    {"scdoc", "*.scd *.scdoc"},
    {"seed7", "*.sd7 *.s7i"},
    {"sh", ".env .login .logout .profile profile .bash_login bash_login .bash_logout bash_logout .bash_profile bash_profile .bashrc bashrc *.bashrc .cshrc *.cshrc .kshrc *.kshrc .tcshrc .zshenv zshenv .zlogin zlogin .zlogout zlogout .zprofile zprofile .zshrc zshrc *.bash *.csh *.env *.ksh *.sh *.tcsh *.zsh"},
    {"slim", "*.skim *.slim *.slime"},
    {"smarty", "*.tpl"},
    {"sml", "*.sml *.sig"},
    {"solidity", "*.sol"},
    {"soy", "*.soy"},
    {"spark", "*.spark"},
    {"spec", "*.spec"},
    {"sql", "*.sql *.psql"},
    {"ssa", "*.ssa"},
    {"stylus", "*.styl"},
    {"sv", "*.v *.vg *.sv *.svh *.h"},
    {"svelte", "*.svelte *.svelte.ts"},
    {"svg", "*.svg"},
    {"swift", "*.swift"},
    {"swig", "*.def *.i"},
    {"systemd", "*.automount *.conf *.device *.link *.mount *.path *.scope *.service *.slice *.socket *.swap *.target *.timer"},
    {"taskpaper", "*.taskpaper"},
    {"tcl", "*.tcl"},
    {"tex", "*.tex *.ltx *.cls *.sty *.bib *.dtx *.ins"},
    {"texinfo", "*.texi"},
    {"textile", "*.textile"},
    {"tf", "*.tf *.tf.json *.tfvars *.tfvars.json *.terraformrc terraform.rc *.tfrc *.hcl"},
    {"thrift", "*.thrift"},
    {"toml", "*.toml Cargo.lock"},
    {"ts typescript", "*.ts *.tsx *.cts *.mts"},
    {"twig", "*.twig"},
    {"txt", "*.txt"},
    {"typoscript", "*.typoscript *.ts"},
    {"typst", "*.typ"},
    {"usd", "*.usd *.usda *.usdc"},
    {"v", "*.v *.vsh"},
    {"vala", "*.vala"},
    {"vb", "*.vb"},
    {"vcl", "*.vcl"},
    {"verilog", "*.v *.vh *.sv *.svh"},
    {"vhdl", "*.vhd *.vhdl"},
    {"vim", "*.vim .vimrc .gvimrc vimrc gvimrc _vimrc _gvimrc"},
    {"vimscript", "*.vim .vimrc .gvimrc vimrc gvimrc _vimrc _gvimrc"},
    {"vue", "*.vue"},
    {"webidl", "*.idl *.webidl *.widl"},
    {"wgsl", "*.wgsl"},
    {"wiki", "*.mediawiki *.wiki"},
    {"xml", "*.xml *.xml.dist *.dtd *.xsl *.xslt *.xsd *.xjb *.rng *.sch *.xhtml"},
    {"xz", "*.xz *.txz"},
    {"yacc", "*.y"},
    {"yaml", "*.yaml *.yml"},
    {"yang", "*.yang"},
    {"z", "*.Z"},
    {"zig", "*.zig"},
    {"zsh", "zshenv .zshenv zprofile .zprofile zshrc .zshrc zlogin .zlogin zlogout .zlogout *.zsh"},
    {"zstd", "*.zst *.zstd"},
};
// clang-format on

std::vector<std::string> split_spaces(std::string_view text) {
  // Runs of spaces and spaces at either end yield no empty strings, because a piece is kept only
  // when end lies beyond pos. "bat batch" gives "bat" and "batch"; empty text gives an empty
  // vector.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) out.emplace_back(text.substr(pos, end - pos));
    // Steps over the space just found. After the last piece this is one past the size, which ends
    // the loop.
    pos = end + 1;
  }
  return out;
}

const TypeDefs::Table& builtin_table() {
  // Built on first use; C++ guarantees the initialisation runs once, thread-safely.
  static const TypeDefs::Table table = [] {
    TypeDefs::Table t;
    for (const Record& r : kBuiltin) {
      const std::vector<std::string> globs = split_spaces(r.globs);
      // Each name of a record becomes a key with its own copy of the globs, so "py" and "python"
      // start equal but can later be extended or cleared separately. The temporary vector lives
      // until the loop ends, which makes moving the names out of it valid.
      for (std::string& name : split_spaces(r.names)) t.emplace(std::move(name), globs);
    }
    return t;
  }();
  return table;
}

// Unicode White_Space, so a definition pasted with exotic spacing still names its types.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Stored as whole byte sequences because the text is searched bytewise. The comparison relies on
  // these literals being encoded as UTF-8, like the input.
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  // The index must lie inside the text, so callers check for emptiness or bound it by the size.
  // len is written only when the result is true.
  const char c = s[i];
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    len = 1;
    return true;
  }
  for (std::string_view ws : kMultiByte) {
    // substr shortens its result at the end of the text, so a sequence cut off there simply
    // compares unequal and nothing is read past the end.
    if (s.substr(i, ws.size()) == ws) {
      len = ws.size();
      return true;
    }
  }
  return false;
}

// Strips white space from both ends and returns a view into the same bytes, so the result is valid
// only as long as the caller's text. Text made up of white space alone comes back empty.
std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_space_at(s, 0, len)) s.remove_prefix(len);
  bool trimmed = true;
  // The end is harder than the front because a character's start is not known when going
  // backwards. Each round tries the last 1, 2 and 3 bytes and removes at most one character; the
  // loop ends after a round that removes none.
  while (!s.empty() && trimmed) {
    trimmed = false;
    // White space characters are at most 3 bytes long in UTF-8.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // The length must equal n so that the character found reaches exactly to the end. In "a bc"
      // the third byte from the end is a space of length 1, not 3, so it stays. A trailing U+00A0
      // fails at n = 1, as its last byte alone is no space, and matches at n = 2.
      if (is_space_at(s, s.size() - n, len) && len == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

TypeDefs TypeDefs::builtin() {
  TypeDefs defs;
  // A copy, so that add() and clear() on one object leave the shared static table and other
  // objects unchanged.
  defs.table_ = builtin_table();
  return defs;
}

// Takes either "name:glob" or "name:include:a,b". Both forms append to what the name already has,
// so a built-in type is extended, not replaced; clear() has to come first to start afresh. The
// failing paths return before the table is touched, so a rejected definition leaves it as it was.
Result<void> TypeDefs::add(std::string_view definition) {
  auto fail = [&](std::string_view why) {
    return unexpected(Error::invalid_input("invalid --type-add value `" + std::string(definition) +
                                           "`: " + std::string(why)));
  };
  // Only the first colon separates, so "x:a:b" defines the glob "a:b" for the type "x".
  const std::size_t colon = definition.find(':');
  if (colon == std::string_view::npos) return fail("expected `name:glob`");
  const std::string_view name = definition.substr(0, colon);
  const std::string_view rest = definition.substr(colon + 1);
  if (name.empty() || rest.empty()) return fail("name and definition must be non-empty");

  constexpr std::string_view kInclude = "include:";
  // substr shortens when the definition is shorter than the prefix, so a short glob such as "*.c"
  // just compares unequal.
  if (rest.substr(0, kInclude.size()) != kInclude) {
    // The rest is stored as one glob, unsplit and untrimmed: "web:*.a,*.b" adds a single glob
    // containing a comma. Several globs take several calls.
    table_[std::string(name)].emplace_back(rest);
    return {};
  }
  // Globs are gathered here first for two reasons: an unknown type later in the list must not
  // leave half a definition behind, and a type that includes itself must not be read while its own
  // vector grows.
  std::vector<std::string> collected;
  std::string_view list = rest.substr(kInclude.size());
  while (true) {
    const std::size_t comma = list.find(',');
    // Without a further comma the count is npos, which takes the whole remainder as the last part.
    const std::string_view part = trim(list.substr(0, comma));
    // Empty parts are skipped, so "a,,b" and a trailing comma are accepted. A list with nothing
    // but empty parts is caught after the loop.
    if (!part.empty()) {
      auto it = table_.find(part);
      if (it == table_.end()) {
        return fail("unrecognized file type `" + std::string(part) + "`");
      }
      // The globs are copied as they stand now; later changes to the included type do not reach
      // the including one.
      collected.insert(collected.end(), it->second.begin(), it->second.end());
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (collected.empty()) return fail("`include:` needs at least one type");
  // Creates the type if it is new. This waits until every check has passed, since the subscript
  // alone would already insert an entry.
  std::vector<std::string>& globs = table_[std::string(name)];
  globs.insert(globs.end(), collected.begin(), collected.end());
  return {};
}

void TypeDefs::clear(std::string_view name) {
  // An unknown name is ignored, so clearing a type twice does no harm.
  auto it = table_.find(name);
  if (it != table_.end()) table_.erase(it);
}

// Writes one line per type in the table's own iteration order, for example "markdown: *.markdown,
// *.md, " and so on. Names that share a built-in record get a line each.
std::string TypeDefs::list_text() const {
  std::string out;
  for (const auto& [name, globs] : table_) {
    out += name;
    out += ": ";
    for (std::size_t i = 0; i < globs.size(); ++i) {
      if (i > 0) out += ", ";
      out += globs[i];
    }
    out += '\n';
  }
  return out;
}

void TypeDefs::print_list() const {
  const std::string text = list_text();
  // The length is passed explicitly, so the text is written as bytes and neither percent signs nor
  // zero bytes in a user's glob have a special effect.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

Result<std::optional<GlobSet>> TypeDefs::compile(std::span<const std::string> names) const {
  // No names means no restriction, which is returned as an absent set. TypeFilter::matches depends
  // on the difference: an absent selection lets every name through, while a present set lets
  // through only what it matches.
  if (names.empty()) return std::optional<GlobSet>();
  std::vector<Glob> globs;
  for (const std::string& name : names) {
    auto it = table_.find(name);
    if (it == table_.end()) {
      // One unknown name fails the whole call, so a mistyped type is reported and not silently
      // left out of the filter.
      return unexpected(Error::invalid_input("unrecognized file type: " + name));
    }
    for (const std::string& pattern : it->second) {
      auto glob = Glob::compile(pattern);
      // The glob's own error text is kept but rewrapped as invalid input, the same kind that an
      // unknown type gives.
      if (!glob) return unexpected(Error::invalid_input(glob.error().display()));
      globs.push_back(*std::move(glob));
    }
  }
  // The globs of the named types end up in one set, so a file needs to match just one of them.
  // Which type matched is no longer known.
  return std::optional<GlobSet>(GlobSet(std::move(globs)));
}

Result<TypeFilter> TypeDefs::build_filter(std::span<const std::string> selected,
                                          std::span<const std::string> negated) const {
  // The selection is compiled first, so when both lists hold a bad name the error is about the
  // selected one.
  auto selected_set = compile(selected);
  if (!selected_set) return unexpected(std::move(selected_set).error());
  auto negated_set = compile(negated);
  if (!negated_set) return unexpected(std::move(negated_set).error());
  return TypeFilter(*std::move(selected_set), *std::move(negated_set));
}

bool TypeFilter::matches(std::string_view path) const {
  // With neither set present the path need not be cut down to its name at all.
  if (!selected_ && !negated_) return true;
  std::string_view name = path;
  // Globs are matched against the last component only, so a directory called "x.rs" does not make
  // the files in it match "*.rs".
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // A backslash also counts as a separator, after the slash has been handled: "src/a\b.rs" is
  // reduced first to "a\b.rs" and then to "b.rs".
  if (const std::size_t back = name.rfind('\\'); back != std::string_view::npos) {
    name.remove_prefix(back + 1);
  }
  // Negation is tested first and wins. With "c" selected and "h" negated, "x.h" matches "*.[chH]"
  // but also "*.h", and is rejected.
  if (negated_ && negated_->is_match(name)) return false;
  // With negated types alone, whatever they did not reject passes.
  if (!selected_) return true;
  return selected_->is_match(name);
}

}  // namespace zorvid_core
