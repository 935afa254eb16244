// Formatting and list keeping for the pages: no texts of their own (those are translated in the
// QML files), numbers and times in the user's locale.
.pragma library

// A whole number in the locale ("1,234" / "1 234").
function number(n, locale) {
    return Number(n).toLocaleString(locale, "f", 0)
}

// Seconds as whole milliseconds in the locale ("1,234").
function milliseconds(s, locale) {
    return Number(Math.round(Number(s) * 1000)).toLocaleString(locale, "f", 0)
}

// Unix seconds as the locale's short date and time.
function dateTime(unixSeconds, locale) {
    return new Date(unixSeconds * 1000).toLocaleString(locale, 1 /* Locale.ShortFormat */)
}

// A time of day in the locale's short form.
function time(date, locale) {
    return date.toLocaleTimeString(locale, 1 /* Locale.ShortFormat */)
}

// How long ago `unixSeconds` was, at `nowMs`: {unit: "now"|"min"|"h"|"d", n}.
function age(unixSeconds, nowMs) {
    var s = Math.max(0, Math.floor(nowMs / 1000 - unixSeconds))
    if (s < 60) return { unit: "now", n: 0 }
    if (s < 3600) return { unit: "min", n: Math.floor(s / 60) }
    if (s < 86400) return { unit: "h", n: Math.floor(s / 3600) }
    return { unit: "d", n: Math.floor(s / 86400) }
}

// Whether a text shows as itself where the page cannot ask for plain text (a PageHeader's
// title): Qt takes a text for markup only for a "<" or an "&lt;" in it.
function showsAsIs(text) {
    return !/[<&]/.test(text)
}

function sum(values) {
    var total = 0
    for (var i = 0; i < values.length; ++i) total += values[i]
    return total
}

// Makes `model` (a ListModel) hold `rows` (an array of objects with the key `key`), in order,
// changing rows in place, so that a delegate (and a remorse timer running in it) lives on while
// its row does.
function sync(model, rows, key) {
    for (var i = 0; i < rows.length; ++i) {
        var at = -1
        for (var j = i; j < model.count; ++j) {
            if (model.get(j)[key] === rows[i][key]) { at = j; break }
        }
        if (at < 0) {
            model.insert(i, rows[i])
        } else {
            if (at !== i) model.move(at, i, 1)
            model.set(i, rows[i])
        }
    }
    while (model.count > rows.length) model.remove(model.count - 1)
}
