"""corvane: interactive web pages built of cards and fields.

This distribution holds the framework's pure-Python modules; the page runtime
(`corvane.lanthorn`) and the tooltip container
(`corvane.fields.containers.tooltip`) are compiled modules installed into this
package by the runtime distribution.
"""
