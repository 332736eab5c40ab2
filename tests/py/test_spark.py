"""A Geocoder captured by a Spark mapInPandas function, on a local Spark.

pyspark (with pyarrow and a Java runtime) is not among the test dependencies:
it is a large download and a local session takes a minute to start here. The
test runs where pyspark is installed (pip install pyspark pyarrow).
"""
import os
import sys

import pytest

import orbisto
from conftest import town_desc

pyspark = pytest.importorskip("pyspark")
pytest.importorskip("pyarrow")


def test_map_in_pandas_matches_local_answers(build_sheet, monkeypatch):
    from pyspark.sql import SparkSession
    from pyspark.sql.types import DoubleType, LongType, StringType, StructField, StructType

    monkeypatch.setenv("PYSPARK_PYTHON", sys.executable)  # executors need orbisto too
    g = orbisto.Geocoder(build_sheet(town_desc(), "spark.sheet"))
    queries = [f"{n} rue de la paix ville" for n in (1, 2, 3, 5)] + ["avenue test 4b", "nowhere"]
    spark = (SparkSession.builder.master("local[2]").appName("orbisto-test")
             .config("spark.ui.enabled", "false").getOrCreate())
    try:
        df = spark.createDataFrame(list(enumerate(queries)), "id long, address string")

        def geocode_batches(batches):
            for pdf in batches:
                best = [h[0] if h else {} for h in g.geocode_many(pdf["address"].tolist(), 1)]
                yield pdf.assign(lat=[b.get("lat") for b in best], precision=[b.get("precision") for b in best],
                                 pid=os.getpid())

        schema = StructType(df.schema.fields + [StructField("lat", DoubleType()),
                                                StructField("precision", StringType()),
                                                StructField("pid", LongType())])
        rows = df.mapInPandas(geocode_batches, schema).orderBy("id").collect()
    finally:
        spark.stop()
    assert [(r["lat"], r["precision"]) for r in rows] == [
        (h[0]["lat"], h[0]["precision"]) if h else (None, None) for h in (g.geocode(q, 1) for q in queries)]
    assert all(r["pid"] != os.getpid() for r in rows)
