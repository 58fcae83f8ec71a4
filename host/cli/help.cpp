/*
 * Renders the command and option tables, kCommands and kOptions, as terminal usage, a roff man
 * page, a bash completion script and a markdown table. Both tables end at a row whose name is
 * null, and a sub-command points to its command by bit, so sub-commands are found by a second walk
 * over the same table. Synopses and the lists of commands that take an option come from shared
 * helpers, which keeps the texts in agreement. The functions build strings, keep no state between
 * calls and can be called in any order.
 */
#include "cli/help.h"

#include <cstring>
#include <sstream>
#include <vector>

namespace zephyn {

namespace {

// An option that all four take is listed in the general usage without a command note. usage_text
// names the four in its heading by hand, so a change here needs that heading changed too.
constexpr unsigned kHostCommands = kRun | kTest | kPlugins | kPluginManager;
// Longest line that fold builds out of several words, counted in bytes because it adds up string
// sizes.
constexpr int kWidth = 79;

// Splits at runs of white space, so line breaks and double blanks in a table's text vanish when
// fold joins the words again.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// `text` folded to kWidth, every line after the first indented by `indent`
// (the first continues a line already `column` wide).
std::string fold(const std::string& text, std::size_t indent, std::size_t column) {
    std::string out;
    std::size_t at = column;
    for (const std::string& w : words_of(text)) {
        // The 1 is the blank before the word: from column 19 a word of 59 still fits (19 + 1 + 59
        // = 79), and one of 60 starts a new line. At the indent itself neither branch applies, so
        // a word longer than the line stands there unsplit and no empty line comes before it.
        if (at > indent && at + 1 + w.size() > static_cast<std::size_t>(kWidth)) {
            out += "\n" + std::string(indent, ' ');
            at = indent;
        } else if (at > indent) {
            out += ' ';
            ++at;
        }
        out += w;
        at += w.size();
    }
    return out;
}

// --help does not count, so a command that takes nothing else shows no [options] in its synopsis.
bool takes_options(const CommandSpec& c) {
    for (const OptionSpec* o = kOptions; o->name; ++o)
        if ((o->commands & c.bit) && std::string(o->name) != "--help") return true;
    return false;
}

std::string synopsis(const CommandSpec& c) {
    std::string s = std::string("zephyn ") + c.name;
    if (takes_options(c)) s += " [options]";
    // operands must point to a string, empty when there are none, because its first character is
    // read without a null test.
    if (*c.operands) s += std::string(" ") + c.operands;
    return s;
}

// Whether every sub-command of `parent` takes `o`.
bool all_subcommands_take(const OptionSpec& o, unsigned parent) {
    // Stays false when no command has this parent. Without it a command that has no sub-commands
    // would seem to take every option, and commands_of would name it everywhere.
    bool any = false;
    for (const CommandSpec* s = kCommands; s->name; ++s) {
        if (s->parent != parent) continue;
        if (!(o.commands & s->bit)) return false;
        any = true;
    }
    return any;
}

// The commands that take `o`; a command all of whose sub-commands take it
// stands for them.
std::string commands_of(const OptionSpec& o, const char* separator) {
    std::string names;
    for (const CommandSpec* c = kCommands; c->name; ++c) {
        // Take a command P, without the option's bit itself, and its sub-commands A and B. An
        // option that both take gives just P, since A and B are held back and P passes through
        // all_subcommands_take; an option of A alone gives just A.
        bool named = c->parent ? (o.commands & c->bit) && !all_subcommands_take(o, c->parent)
                               : (o.commands & c->bit) || all_subcommands_take(o, c->bit);
        if (!named) continue;
        if (!names.empty()) names += separator;
        names += c->name;
    }
    return names;
}

// value is null for an option that takes none; otherwise it is the placeholder shown after the
// name.
std::string option_label(const OptionSpec& o) {
    return o.value ? std::string(o.name) + " " + o.value : std::string(o.name);
}

// The options of the commands in `bits`, one entry each: a command's own
// first, then the host's, then --help.
std::string option_lines(unsigned bits, bool name_commands) {
    std::string out;
    // Walking the table once per group keeps the rows of a group in their table order.
    for (int pass = 0; pass < 3; ++pass) {
        for (const OptionSpec* o = kOptions; o->name; ++o) {
            if (!(o->commands & bits)) continue;
            // --help is tested first, so it lands in the last pass whether or not its row has an
            // apply.
            int order = std::string(o->name) == "--help" ? 2 : o->apply ? 1 : 0;
            if (order != pass) continue;
            std::string label = "  " + option_label(*o);
            std::string text = o->help;
            if (name_commands && (o->commands & kHostCommands) != kHostCommands)
                text += " [" + commands_of(*o, ", ") + "]";
            // Help text starts at column 26 with at least two blanks before it. A label of 24
            // characters, its two leading blanks included, gets exactly two; one of 25 stands on a
            // line of its own and the text starts below it.
            if (label.size() + 2 > 26) out += label + "\n" + std::string(26, ' ');
            else out += label + std::string(26 - label.size(), ' ');
            out += fold(text, 26, 26) + "\n";
        }
    }
    return out;
}

// {======================================================================
// roff

std::string roff(const std::string& text) {
    // Builds a new string character by character, so the backslashes it adds are not escaped
    // again: a-b\c becomes a\-b\ec. An escaped dash prints as a plain minus sign, which can be
    // copied into a shell.
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // A line must not start with a control character.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string man_page() {
    std::ostringstream m;
    // The fixed strings are roff source already, with requests and escapes written by hand;
    // passing them through roff() would print those as text. Strings from the tables do go through
    // it.
    m << ".TH ZEPHYN 1 \"\" \"zephyn " << ZEPHYN_HOST_VERSION << "\" \"User Commands\"\n"
      << ".SH NAME\nzephyn \\- the reference host of the Zephyn SDK toolkit\n"
      << ".SH SYNOPSIS\n";
    // Sub-commands are picked by their parent's bit, so they follow their command here wherever
    // they stand in the table.
    for (const CommandSpec* c = kCommands; c->name; ++c) {
        if (c->parent) continue;
        m << ".br\n" << roff(synopsis(*c)) << "\n";
        for (const CommandSpec* sub = kCommands; sub->name; ++sub)
            if (sub->parent == c->bit) m << ".br\n" << roff(synopsis(*sub)) << "\n";
    }
    m << ".br\nzephyn \\-\\-help | \\-\\-version\n.br\nzephyn \\fICOMMAND\\fR \\-\\-help | \\-h\n"
      << ".br\nzephyn help [\\fICOMMAND\\fR [\\fISUB-COMMAND\\fR]]\n"
      << ".SH DESCRIPTION\n"
      << "zephyn embeds Lua 5.1, loads the toolkit out of ZephynSDK.dll and runs scripts, spec files "
         "and the Plug-in Manager on it.\n"
      << ".SH COMMANDS\n";
    for (const CommandSpec* c = kCommands; c->name; ++c)
        m << ".TP\n.B " << roff(c->name) << "\n" << roff(c->summary) << ".\n";
    m << ".SH OPTIONS\nEach option with a value is also written \\fB\\-\\-name=value\\fR; "
         "\\fB\\-h\\fR is \\fB\\-\\-help\\fR. For "
         "\\fBrun\\fR the options stand before the script; \\fB\\-\\-\\fR ends them.\n";
    for (const OptionSpec* o = kOptions; o->name; ++o) {
        m << ".TP\n\\fB" << roff(o->name) << "\\fR";
        if (o->value) m << " \\fI" << roff(o->value) << "\\fR";
        // The full stop is added here, so help stands in the table without one. Nothing is added
        // after more, which has to bring its own.
        m << "\n" << roff(o->help) << ".";
        if (*o->more) m << " " << roff(o->more);
        m << " (" << roff(commands_of(*o, ", ")) << ")\n";
    }
    m << ".SH ENVIRONMENT\n"
      << ".TP\n.B ZEPHYN_SDK\nThe SDK library when no \\fB\\-\\-sdk\\fR is given; by default the one "
         "installed beside the program (\\fI../share/zephyn/ZephynSDK.dll\\fR).\n"
      << ".TP\n.B XDG_STATE_HOME\nWhere the per-user profile lives (default \\fI~/.local/state\\fR).\n"
      << ".TP\n.B XDG_CONFIG_HOME\nWhere the per-user configuration file lives (default "
         "\\fI~/.config\\fR).\n"
      << ".TP\n.B XDG_DATA_HOME\nWhere the Wine prefix of Windows command lines lives (default "
         "\\fI~/.local/share\\fR).\n"
      << ".TP\n.B TMPDIR\nWhere temporary profiles are made (default \\fI/tmp\\fR).\n"
      << ".TP\n.B https_proxy\\fR, \\fBno_proxy\nThe HTTP client's proxy, as curl reads them.\n"
      << ".SH FILES\n"
      << ".TP\n\\fI$XDG_STATE_HOME/zephyn/profile\\fR (default \\fI~/.local/state/zephyn/profile\\fR)\n"
         "The per-user profile of \\fBplugins\\fR and \\fBplugin\\-manager\\fR: preferences.sqlite3 holds "
         "the preferences (disabled and added plug-ins, the remembered selection, \"Don't show again\", "
         "the service's stored answers).\n"
      << ".TP\n\\fI$XDG_STATE_HOME/zephyn/profile/zephyn.lock\\fR\n"
         "Locked by the one host that writes the profile; a second \\fBplugin\\-manager\\fR on it "
         "refuses, naming the one running.\n"
      << ".TP\n\\fI$XDG_CONFIG_HOME/zephyn/zephyn.conf\\fR (default \\fI~/.config/zephyn/zephyn.conf\\fR)\n"
         "A configuration file that \\fBplugins\\fR and \\fBplugin\\-manager\\fR read, when it exists, "
         "before any \\fB\\-\\-config\\fR, when they use the per-user profile.\n"
      << ".TP\n\\fI$XDG_DATA_HOME/zephyn/wine\\fR (default \\fI~/.local/share/zephyn/wine\\fR)\n"
         "The Wine prefix in which plug-ins' Windows command lines run, made on first use; never the "
         "user's own \\fI~/.wine\\fR.\n"
      << ".SH EXIT STATUS\n"
      << ".TP\n0\ndone; run: the script and its tasks ended without an error; test: every case passed\n"
      << ".TP\n1\nthe script, a task, a case or the host failed, or the output could not be written "
         "(the message on stderr)\n"
      << ".TP\n2\nbad arguments, a \\fB\\-\\-plugins\\fR that is not a folder\n"
      << ".TP\n3\nthe profile is in use by another zephyn that writes it\n"
      << ".SH SEE ALSO\nThe documentation installed with the program, in \\fIshare/doc/zephyn\\fR under "
         "its prefix (\\fI/usr/share/doc/zephyn\\fR from the Debian package): \\fIREADME.md\\fR, "
         "\\fIdocs/host.md\\fR (the command line and the platform), \\fIdocs/plugins.md\\fR, "
         "\\fIdocs/kill\\-switch.md\\fR, and the sample plug-ins in \\fIexamples/plugins\\fR.\n";
    return m.str();
}

// {======================================================================
// bash completion

// The options of the command `c` in the completion, --help among them.
std::string completion_options(const CommandSpec& c) {
    std::vector<std::string> names;
    for (const OptionSpec* o = kOptions; o->name; ++o) {
        if (!(o->commands & c.bit)) continue;
        // One name can have several rows, as when it means different things to different commands.
        // A command that matches two of them still offers the name once.
        bool seen = false;
        for (const std::string& n : names) seen = seen || n == o->name;
        if (!seen) names.push_back(o->name);
    }
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

// The script works in stages: first word, sub-command, value of an option, then options or file
// names. The earlier stages return once they have set COMPREPLY, so their order matters. Words
// from the tables are put between single quotes, so a name or placeholder with a single quote in
// it would end the quoting early.
std::string bash_completion() {
    std::ostringstream b;
    b << "# bash completion of zephyn, made from its table of options.\n"
      << "_zephyn() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} opts command\n"
      << "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      << "    COMPREPLY=($(compgen -W '";
    for (const CommandSpec* c = kCommands; c->name; ++c)
        if (!c->parent) b << c->name << " ";
    b << "help --help --version' -- \"$cur\"))\n    return\n  fi\n"
      << "  command=${COMP_WORDS[1]}\n";
    // zephyn help COMMAND
    b << "  if [ \"$command\" = help ] && [ \"$COMP_CWORD\" -eq 2 ]; then\n"
      << "    COMPREPLY=($(compgen -W '";
    for (const CommandSpec* c = kCommands; c->name; ++c)
        if (!c->parent) b << c->name << " ";
    b << "' -- \"$cur\"))\n    return\n  fi\n";
    // A command with sub-commands: its second word is one of them.
    for (const CommandSpec* c = kCommands; c->name; ++c) {
        if (!has_subcommands(*c)) continue;
        std::string subs;
        // A sub-command's name starts with its command's name and one blank, which are cut off
        // here: under a 7-letter command the skip is 8.
        const std::size_t skip = std::strlen(c->name) + 1;
        for (const CommandSpec* s = kCommands; s->name; ++s)
            if (s->parent == c->bit) subs += std::string(s->name + skip) + " ";
        // The two words are joined after the return for word 2, so from word 3 on $command holds
        // the full name that the case labels below match. The join uses one blank, and the names
        // in the table must do the same.
        b << "  if [ \"$command\" = " << c->name << " ]; then\n"
          << "    if [ \"$COMP_CWORD\" -eq 2 ]; then\n"
          << "      COMPREPLY=($(compgen -W '" << subs << "--help' -- \"$cur\"))\n"
          << "      return\n    fi\n"
          << "    command=\"$command ${COMP_WORDS[2]}\"\n  fi\n";
    }
    // The value of an option, by the command that takes it: one name may
    // mean another thing to another command (--plugins).
    b << "  case $command:$prev in\n";
    // Gives quoted case labels joined by bars, such as "a b:--x"|"c:--x". The quotes keep the
    // blank in a sub-command's name inside one label. A command with sub-commands is left out
    // because $command holds the joined name by then.
    auto patterns = [](const OptionSpec& o) {
        std::string out;
        for (const CommandSpec* c = kCommands; c->name; ++c)
            if ((o.commands & c->bit) && !has_subcommands(*c))
                out += (out.empty() ? "\"" : "|\"") + std::string(c->name) + ":" + o.name + "\"";
        return out;
    };
    // A value placeholder such as win|mac lists the words themselves.
    for (const OptionSpec* o = kOptions; o->name; ++o) {
        // Options with a list of choices get an arm each, since their words differ; the Word group
        // below skips them.
        if (o->kind != ValueKind::Word || !std::strchr(o->value, '|')) continue;
        std::string words = o->value;
        for (char& c : words)
            if (c == '|') c = ' ';
        b << "    " << patterns(*o) << ")\n      COMPREPLY=($(compgen -W '" << words
          << "' -- \"$cur\"))\n      return ;;\n";
    }
    const ValueKind kinds[] = {ValueKind::Word, ValueKind::File, ValueKind::Folder};
    for (ValueKind kind : kinds) {
        // Options of one kind complete alike and share a single arm. A kind that no option has
        // writes nothing, because an arm without a label would be a syntax error in bash.
        std::string all;
        for (const OptionSpec* o = kOptions; o->name; ++o) {
            if (!o->value || o->kind != kind ||
                (kind == ValueKind::Word && std::strchr(o->value, '|')))
                continue;
            all += (all.empty() ? "" : "|") + patterns(*o);
        }
        if (all.empty()) continue;
        b << "    " << all << ")\n";
        // A free word cannot be completed, so its arm offers nothing and returns. Without that arm
        // the script would go on and offer file names as the value.
        if (kind == ValueKind::File) b << "      COMPREPLY=($(compgen -f -- \"$cur\"))\n";
        else if (kind == ValueKind::Folder) b << "      COMPREPLY=($(compgen -d -- \"$cur\"))\n";
        else b << "      COMPREPLY=()\n";
        b << "      return ;;\n";
    }
    b << "  esac\n  case $command in\n";
    for (const CommandSpec* c = kCommands; c->name; ++c) {
        // Labels are full names, sub-commands with their command in front. A command line that
        // matches none falls to the last arm, which returns without an offer.
        if (has_subcommands(*c)) continue;
        b << "    \"" << c->name << "\") opts='" << completion_options(*c) << "' ;;\n";
    }
    b << "    *) return ;;\n  esac\n"
      << "  if [[ $cur == -* ]]; then\n"
      << "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
      << "  else\n"
      << "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      << "  fi\n"
      << "}\n"
      << "complete -o filenames -F _zephyn zephyn\n";
    return b.str();
}

std::string markdown_options() {
    std::ostringstream d;
    d << "| Option | Commands | Meaning |\n|---|---|---|\n";
    for (const OptionSpec* o = kOptions; o->name; ++o) {
        std::string label = option_label(*o),
                    meaning = std::string(o->help) + (*o->more ? ". " : "") + o->more;
        std::string escaped;
        // A bar would end the table cell, so win|mac becomes win\|mac. Only the label is treated
        // this way; help and more go in as they stand.
        for (char c : label) escaped += c == '|' ? std::string("\\|") : std::string(1, c);
        d << "| `" << escaped << "` | " << commands_of(*o, ", ") << " | " << meaning << " |\n";
    }
    return d.str();
}

}  // namespace

std::string usage_text() {
    std::string out;
    // Just the first synopsis carries the word. The blanks that replace it fill the same 7
    // columns, so the lines stay aligned.
    const char* lead = "usage: ";
    // Each command, its sub-commands after it.
    for (const CommandSpec* c = kCommands; c->name; ++c) {
        if (c->parent) continue;
        out += lead + synopsis(*c) + "\n";
        lead = "       ";
        for (const CommandSpec* sub = kCommands; sub->name; ++sub)
            if (sub->parent == c->bit) out += lead + synopsis(*sub) + "\n";
    }
    out += "       zephyn --help | --version\n       zephyn COMMAND --help | -h\n"
           "       zephyn help [COMMAND [SUB-COMMAND]]\n\n";
    for (const CommandSpec* c = kCommands; c->name; ++c) {
        if (c->parent) continue;
        std::string name = c->name;
        // Summaries start at column 9. A name of 7 characters is followed by two blanks, one of 8
        // by one, and a longer name takes its own line with the summary below it.
        if (name.size() > 8) out += name + "\n" + std::string(9, ' ');
        else out += name + std::string(9 - name.size(), ' ');
        out += fold(c->summary, 9, 9) + "\n";
    }
    out +=
        "\noptions of run, test, plugins and plugin-manager (each [command] named where fewer):\n";
    out += option_lines(kHostCommands, true);
    return out;
}

std::string command_usage(const CommandSpec& command) {
    std::string out = "usage: " + synopsis(command) + "\n\n" + fold(command.summary, 0, 0) + "\n";
    if (has_subcommands(command)) {
        out += "\nsub-commands:\n";
        const std::size_t skip = std::strlen(command.name) + 1;
        for (const CommandSpec* c = kCommands; c->name; ++c) {
            if (c->parent != command.bit) continue;
            std::string label = std::string("  ") + (c->name + skip);
            // Pads to column 12: a label of 7, its two leading blanks included, gets 5 blanks. One
            // of 12 or more still gets a single blank, so it does not run into the summary.
            out += label + std::string(label.size() < 12 ? 12 - label.size() : 1, ' ') +
                   fold(c->summary, 12, 12) + "\n";
        }
    }
    // Only this command's own bit is asked for, so an option that just its sub-commands take is
    // left to their usage texts.
    out += "\noptions:\n" + option_lines(command.bit, false);
    return out;
}

// Leaves text untouched for an unknown kind, so the caller must test the result before using it.
bool generated_text(const std::string& kind, std::string& text) {
    if (kind == "man") text = man_page();
    else if (kind == "bash") text = bash_completion();
    else if (kind == "markdown") text = markdown_options();
    else return false;
    return true;
}

}  // namespace zephyn
