// Checks that the settings pages' JavaScript is ECMAScript 5, as the phone's Qt 5.6 runs it: the
// .js files and every piece of JavaScript in the .qml files (bindings, signal handlers,
// functions) are parsed by acorn with ecmaVersion 5, so that ES2015+ syntax (let, const, arrow
// functions, template strings, default parameters, destructuring, spread, classes, for...of)
// fails to parse. The library calls ES5 lacks parse fine and fail only when the line runs on the
// phone; they are looked for in the parsed code: calls of the methods and statics below, and the
// newer global constructors.
//
// Usage: node es5_check.js ACORN_DIR FILE...   (prints one "file:line: problem" per problem;
// exit status 1 when there is any)
"use strict";

const fs = require("fs");
const path = require("path");

const acorn = require(path.resolve(process.argv[2]));
const OPTIONS = { ecmaVersion: 5, sourceType: "script", allowReturnOutsideFunction: true,
                  locations: true };

// Methods of ES2015 and later (Array, String, Number prototypes) that Qt 5.6's engine lacks.
const NEWER_METHODS = new Set([
    "find", "findIndex", "findLast", "findLastIndex", "fill", "copyWithin", "includes", "flat",
    "flatMap", "at", "startsWith", "endsWith", "padStart", "padEnd", "repeat", "trimStart",
    "trimEnd", "codePointAt", "normalize", "replaceAll", "matchAll",
]);
// Statics of ES2015 and later: Object.X, Array.X, Number.X, Math.X, String.X.
const NEWER_STATICS = {
    Object: ["assign", "entries", "values", "is", "fromEntries", "getOwnPropertySymbols",
             "setPrototypeOf"],
    Array: ["of", "from"],
    Number: ["isFinite", "isInteger", "isNaN", "isSafeInteger", "parseFloat", "parseInt",
             "EPSILON", "MAX_SAFE_INTEGER", "MIN_SAFE_INTEGER"],
    Math: ["trunc", "sign", "cbrt", "log10", "log2", "log1p", "expm1", "hypot", "fround",
           "imul", "clz32", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh"],
    String: ["fromCodePoint", "raw"],
};
const NEWER_GLOBALS = new Set(["Map", "Set", "WeakMap", "WeakSet", "Promise", "Symbol", "Proxy",
                               "Reflect", "globalThis"]);

// ---- the library calls ------------------------------------------------------------------------

function walk(node, parent, visit) {
    if (!node || typeof node.type !== "string") return;
    visit(node, parent);
    for (const key of Object.keys(node)) {
        if (key === "loc") continue;
        const value = node[key];
        if (Array.isArray(value)) value.forEach(v => walk(v, node, visit));
        else if (value && typeof value.type === "string") walk(value, node, visit);
    }
}

function newerLibrary(ast) {
    const found = [];
    walk(ast, null, (node, parent) => {
        if (node.type === "MemberExpression" && !node.computed) {
            const name = node.property.name;
            if (node.object.type === "Identifier" &&
                (NEWER_STATICS[node.object.name] || []).includes(name)) {
                found.push([node.loc.start.line, `${node.object.name}.${name} is not in ES5`]);
            } else if (NEWER_METHODS.has(name) && parent && parent.type === "CallExpression" &&
                       parent.callee === node) {
                found.push([node.loc.start.line, `.${name}() is not in ES5`]);
            }
        }
        if (node.type === "Identifier" && NEWER_GLOBALS.has(node.name)) {
            const key = parent && ((parent.type === "MemberExpression" && parent.property === node &&
                                    !parent.computed) ||
                                   (parent.type === "Property" && parent.key === node));
            if (!key) found.push([node.loc.start.line, `${node.name} is not in ES5`]);
        }
    });
    return found;
}

// ---- parsing --------------------------------------------------------------------------------

// The text with everything outside [from, to) blanked (newlines kept), so that acorn's lines and
// offsets are the file's own.
function only(text, from, to) {
    const blank = s => s.replace(/[^\n]/g, " ");
    return blank(text.slice(0, from)) + text.slice(from, to) + blank(text.slice(to));
}

function problemOf(error) {
    return [error.loc ? error.loc.line : 0, error.message.replace(/ \(\d+:\d+\)$/, "")];
}

// Parses [from, to) of text as a script: its problems.
function checkScript(text, from, to) {
    try {
        return newerLibrary(acorn.parse(only(text, from, to), OPTIONS));
    } catch (e) {
        if (!(e instanceof SyntaxError)) throw e;
        return [problemOf(e)];
    }
}

// ---- QML --------------------------------------------------------------------------------------

// Walks the QML object declarations and checks each piece of JavaScript in them. QML itself is
// read only as far as needed to find where JavaScript starts and ends; acorn decides the end of
// each piece.
class Qml {
    constructor(text) {
        this.text = text;
        this.pos = 0;
        this.problems = [];
    }
    line(at) { return this.text.slice(0, at).split("\n").length; }
    fail(message) { throw new Error(`${this.line(this.pos)}: ${message}`); }

    skipSpace() {
        const t = this.text;
        for (;;) {
            const m = /^(?:\s+|\/\/[^\n]*|\/\*[\s\S]*?\*\/|;)/.exec(t.slice(this.pos));
            if (!m) return;
            this.pos += m[0].length;
        }
    }
    peek(re) { this.skipSpace(); return re.exec(this.text.slice(this.pos)); }
    take(re, what) {
        const m = this.peek(re);
        if (!m) this.fail(`expected ${what}`);
        this.pos += m[0].length;
        return m;
    }

    document() {
        for (;;) {
            if (this.peek(/^(import|pragma)\b[^\n]*/)) { this.take(/^[^\n]*/, "a line"); continue; }
            if (this.peek(/^\.pragma\b[^\n]*/)) { this.take(/^[^\n]*/, "a line"); continue; }
            break;
        }
        this.take(/^[A-Z][\w.]*/, "the root object's type");
        this.take(/^\{/, "{");
        this.body();
        this.skipSpace();
        if (this.pos < this.text.length) this.fail("text after the root object");
    }

    // The members of an object (or of a group such as `anchors { ... }`), up to its "}".
    body() {
        for (;;) {
            if (this.peek(/^\}/)) { this.pos += 1; return; }
            if (this.pos >= this.text.length) this.fail("unexpected end of file");
            if (this.peek(/^function\b/)) { this.statement(); continue; }
            if (this.peek(/^signal\b/)) { this.take(/^signal\s+\w+\s*(\([^)]*\))?/, "a signal"); continue; }
            if (this.peek(/^enum\b/)) { this.take(/^enum\s+\w+\s*\{[^}]*\}/, "an enum"); continue; }
            const property = this.peek(/^(?:(?:default|readonly)\s+)*property\s+[\w.<>]+\s+\w+/);
            if (property) {
                this.pos += property[0].length;
                if (this.peek(/^:/)) { this.pos += 1; this.value(); }
                continue;
            }
            // A child object, or `Type on property { }`.
            if (this.peek(/^[A-Z][\w.]*\s*(?:on\s+[\w.]+\s*)?\{/)) {
                this.take(/^[A-Z][\w.]*\s*(?:on\s+[\w.]+\s*)?\{/, "an object");
                this.body();
                continue;
            }
            this.take(/^[A-Za-z_$][\w.$]*/, "a member");
            if (this.peek(/^\{/)) { this.pos += 1; this.body(); continue; }  // a group
            this.take(/^:/, ":");
            this.value();
        }
    }

    // After "name:": an object, or JavaScript: an expression, a block or (in a handler) any
    // statement.
    value() {
        if (this.peek(/^[A-Z][\w.]*\s*\{/)) {
            this.take(/^[A-Z][\w.]*\s*\{/, "an object");
            this.body();
        } else {
            this.statement();
        }
    }

    // One JavaScript statement (a function declaration included): acorn reads as far as it goes,
    // to a semicolon or to the end of the line where no more of it can follow. A piece that does
    // not parse ends the reading of the file (where the rest starts is not known then).
    statement() {
        this.skipSpace();
        const from = this.pos;
        const parser = new acorn.Parser(OPTIONS, only(this.text, from, this.text.length), from);
        parser.nextToken();
        const node = parser.parseStatement(null, true);
        this.problems.push(...newerLibrary(node));
        this.pos = node.end;
    }
}

function checkFile(file) {
    let text = fs.readFileSync(file, "utf8");
    if (file.endsWith(".js")) {
        // Qt's ".pragma library" and ".import" lines are not JavaScript.
        text = text.replace(/^\s*\.(pragma|import)\b[^\n]*/gm, m => m.replace(/./g, " "));
        return checkScript(text, 0, text.length);
    }
    const qml = new Qml(text);
    try {
        qml.document();
    } catch (e) {
        if (e instanceof SyntaxError) qml.problems.push(problemOf(e));
        else qml.problems.push([0, `cannot read the QML: ${e.message}`]);
    }
    return qml.problems;
}

let failed = false;
for (const file of process.argv.slice(3)) {
    for (const [line, message] of checkFile(file)) {
        console.log(`${path.basename(file)}:${line}: ${message}`);
        failed = true;
    }
}
process.exit(failed ? 1 : 0);
